// Every text the application shows comes from the text tables: the QML of every module is read for
// texts written as they are shown (not through L10n), and every text looked up through L10n (from
// QML, or tr_text/tr_direct in C++) must be in each language's table.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

namespace veskar::ui {
namespace {

// A string literal in QML or C++, with its escapes.
const QString kLiteral = QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re");

QString unescaped(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const QChar next = text[++i];
    if (next == u'n') {
      out += u'\n';
    } else if (next == u'u' && i + 4 < text.size()) {
      out += QChar(text.mid(i + 1, 4).toUShort(nullptr, 16));
      i += 4;
    } else {
      out += next;
    }
  }
  return out;
}

int lineOf(const QString& source, qsizetype offset) {
  return static_cast<int>(source.left(offset).count(u'\n')) + 1;
}

struct Found {
  int line = 0;
  QString table;  // "Localizable" or "Direct"; empty for a text shown as written
  QString text;
  bool operator==(const Found&) const = default;
};

// Texts a person reads, assigned without L10n: the literals left in the property's expression
// once the looked-up texts and the comparisons (`mode === "live"`) are taken out.
QList<Found> textsShownAsWritten(const QString& qml) {
  static const QRegularExpression property(QStringLiteral(
      R"re(\b(?:text|title|subtitle|placeholderText|message|detail|caption|hint|Accessible\.name|Accessible\.description|ToolTip\.text)\s*:\s*([^\n;{}]*))re"));
  static const QRegularExpression lookedUp(
      QStringLiteral(R"re(L10n\.(?:string|direct|format)\s*\(\s*)re") + kLiteral);
  static const QRegularExpression compared(QStringLiteral(R"re([=!]==?\s*)re") + kLiteral +
                                           QStringLiteral("|") + kLiteral +
                                           QStringLiteral(R"re(\s*[=!]==?)re"));
  static const QRegularExpression nextKey(QStringLiteral(R"re(,\s*\w+\s*:)re"));
  static const QRegularExpression literal(kLiteral);
  static const QRegularExpression letter(QStringLiteral(R"(\p{L})"));
  QList<Found> out;
  for (auto m = property.globalMatch(qml); m.hasNext();) {
    const auto match = m.next();
    QString expression = match.captured(1);
    expression.remove(lookedUp);
    expression.remove(compared);
    // In an object literal the next key ends the value.
    expression.truncate(expression.indexOf(nextKey) < 0 ? expression.size()
                                                        : expression.indexOf(nextKey));
    for (auto l = literal.globalMatch(expression); l.hasNext();) {
      const QString text = unescaped(l.next().captured(1));
      if (text.contains(letter)) out.append({lineOf(qml, match.capturedStart()), {}, text});
    }
  }
  return out;
}

// Texts looked up by a literal source: L10n.string/direct in QML, tr_text/tr_direct in C++ (every
// QStringLiteral of the call, so both sides of a choice count).
QList<Found> textsLookedUp(const QString& source) {
  static const QRegularExpression qml(QStringLiteral(R"re(L10n\.(string|direct)\s*\(\s*)re") +
                                      kLiteral);
  static const QRegularExpression cpp(QStringLiteral(R"re(\btr_(text|direct)\s*\()re"));
  // Adjacent literals are one text.
  static const QRegularExpression cppLiteral(QStringLiteral(R"re(QStringLiteral\(((?:\s*)re") +
                                             kLiteral + QStringLiteral(")+)"));
  static const QRegularExpression piece(kLiteral);
  auto table = [](const QString& kind) {
    return kind == QLatin1StringView("direct") ? QStringLiteral("Direct")
                                               : QStringLiteral("Localizable");
  };
  QList<Found> out;
  for (auto m = qml.globalMatch(source); m.hasNext();) {
    const auto match = m.next();
    out.append({lineOf(source, match.capturedStart()), table(match.captured(1)),
                unescaped(match.captured(2))});
  }
  for (auto m = cpp.globalMatch(source); m.hasNext();) {
    const auto match = m.next();
    // The call's own arguments: up to its closing parenthesis.
    qsizetype end = match.capturedEnd();
    for (int depth = 1; end < source.size() && depth > 0; ++end) {
      if (source[end] == u'(') ++depth;
      if (source[end] == u')') --depth;
    }
    const QString call = source.mid(match.capturedEnd(), end - match.capturedEnd());
    for (auto l = cppLiteral.globalMatch(call); l.hasNext();) {
      QString text;
      const QString pieces = l.next().captured(1);
      for (auto p = piece.globalMatch(pieces); p.hasNext();)
        text += unescaped(p.next().captured(1));
      out.append({lineOf(source, match.capturedStart()), table(match.captured(1)), text});
    }
  }
  return out;
}

TEST(TextTables, TheReaderFindsTextsShownAsWrittenAndLookedUp) {
  struct Case {
    const char* source;
    QList<Found> shown;
    QList<Found> lookedUp;
  };
  const Case cases[] = {
      {R"(VText { text: "Connect" })", {{1, {}, "Connect"}}, {}},
      {R"(VText { text: L10n.string("Connect") })", {}, {{1, "Localizable", "Connect"}}},
      {"Item {\n  Accessible.name: L10n.direct(\"Active\")\n  title: \"Done\"\n}",
       {{3, {}, "Done"}},
       {{2, "Direct", "Active"}}},
      // A choice between a looked-up text and a written one.
      {R"(VText { text: on ? L10n.string("On") : "Off" })",
       {{1, {}, "Off"}},
       {{1, "Localizable", "On"}}},
      // Comparisons, figures and symbols are not texts.
      {R"(VText { text: mode === "live" ? model.total : "–"; color: "red" })", {}, {}},
      {R"(VText { text: "%1 ms".arg(ms) })", {{1, {}, "%1 ms"}}, {}},
      {R"(model: [{ title: L10n.string("Download"), symbol: "arrow.down" }, { title: "Up" }])",
       {{1, {}, "Up"}},
       {{1, "Localizable", "Download"}}},
      {R"(VText { text: L10n.string("\u2193 %@") })", {}, {{1, "Localizable", "\u2193 %@"}}},
      {R"(VText { text: L10n.string("Say \"hi\"") })", {}, {{1, "Localizable", "Say \"hi\""}}},
      {R"(a->setText(tr_text(on ? QStringLiteral("Disconnect") : QStringLiteral("Connect")));)",
       {},
       {{1, "Localizable", "Disconnect"}, {1, "Localizable", "Connect"}}},
      {"tr_text(QStringLiteral(\"One, \"\n    \"two.\"), {n})",
       {},
       {{1, "Localizable", "One, two."}}},
      {R"(return tr_direct(QStringLiteral("Active"), {QString()});)",
       {},
       {{1, "Direct", "Active"}}},
  };
  for (const Case& c : cases) {
    const QString source = QString::fromUtf8(c.source);
    EXPECT_EQ(textsShownAsWritten(source), c.shown) << c.source;
    EXPECT_EQ(textsLookedUp(source), c.lookedUp) << c.source;
  }
}

// language -> table -> its texts, from the source tree.
QHash<QString, QHash<QString, QSet<QString>>> tablesInSources() {
  QHash<QString, QHash<QString, QSet<QString>>> out;
  QDirIterator it(QStringLiteral(VESKAR_SOURCE_DIR "/app/ui/l10n"), {QStringLiteral("*.json")},
                  QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QStringList keys = QJsonDocument::fromJson(file.readAll()).object().keys();
    out[info.dir().dirName()][info.baseName()] = QSet<QString>(keys.begin(), keys.end());
  }
  return out;
}

TEST(TextTables, EveryShownTextOfTheApplicationIsInTheTables) {
  const auto tables = tablesInSources();
  ASSERT_FALSE(tables.isEmpty());
  QStringList problems;
  int files = 0;
  QDirIterator it(QStringLiteral(VESKAR_SOURCE_DIR "/app"),
                  {QStringLiteral("*.qml"), QStringLiteral("*.cpp")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // Tests set texts of their own, and the controls' gallery is a page for reviews with sample
    // data; neither is shown by the application.
    if (path.contains(QLatin1StringView("/tests/")) ||
        path.endsWith(QLatin1StringView("_test.cpp")) ||
        path.endsWith(QLatin1StringView("/VGallery.qml"))) {
      continue;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    ++files;
    const QString source = QString::fromUtf8(file.readAll());
    const QString where = path.mid(QStringLiteral(VESKAR_SOURCE_DIR "/").size());
    if (path.endsWith(QLatin1StringView(".qml"))) {
      for (const Found& found : textsShownAsWritten(source)) {
        problems << QStringLiteral("%1:%2: shown as written, not through L10n: \"%3\"")
                        .arg(where)
                        .arg(found.line)
                        .arg(found.text);
      }
    }
    for (const Found& found : textsLookedUp(source)) {
      for (auto language = tables.begin(); language != tables.end(); ++language) {
        if (language.value().value(found.table).contains(found.text)) continue;
        problems << QStringLiteral("%1:%2: \"%3\" is not in %4/%5.json")
                        .arg(where)
                        .arg(found.line)
                        .arg(found.text, language.key(), found.table);
      }
    }
  }
  EXPECT_GT(files, 10);
  problems.sort();
  EXPECT_TRUE(problems.isEmpty()) << "texts outside the tables (add the key with its translation, "
                                     "or the English text where none is known):\n"
                                  << problems.join(u'\n').toStdString();
}

}  // namespace
}  // namespace veskar::ui
