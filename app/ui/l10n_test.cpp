#include "app/ui/l10n.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace veskar::ui {
namespace {

class L10nTest : public ::testing::Test {
 protected:
  void TearDown() override { L10n::instance()->setLanguage(QStringLiteral("en")); }
};

TEST_F(L10nTest, LooksTextsUpInTheTableOfTheLanguage) {
  struct Case {
    const char* language;
    bool direct;
    const char* source;
    QVariantList args;
    const char* expected;
  };
  const Case cases[] = {
      {"en", false, "Connect", {}, "Connect"},
      {"de", false, "Connect", {}, "Verbinden"},
      {"de", false, "Connected to %@", {QStringLiteral("se-sto-2")}, "Verbunden mit se-sto-2"},
      {"de", false, "%lld days left", {12}, "Noch 12 Tage"},
      // A text missing from the table shows its English source.
      {"de", false, "Not in any table %@", {QStringLiteral("x")}, "Not in any table x"},
      {"de", true, "Active", {}, "Aktiv"},
      // The tables are apart: a Direct text is not looked up in Localizable, nor the reverse.
      {"de", false, "Active", {}, "Active"},
      {"de", true, "Connect", {}, "Connect"},
      {"ar", false, "Connect", {}, "اتصال"},
      // No tables at all for the language: English.
      {"xx", false, "Connect", {}, "Connect"},
  };
  for (const Case& c : cases) {
    L10n::instance()->setLanguage(QString::fromLatin1(c.language));
    const QString source = QString::fromUtf8(c.source);
    const QString text = c.direct ? tr_direct(source, c.args) : tr_text(source, c.args);
    EXPECT_EQ(text, QString::fromUtf8(c.expected)) << c.language << " " << c.source;
  }
}

TEST_F(L10nTest, LanguageSetsTheApplicationsLayoutDirection) {
  L10n* l10n = L10n::instance();
  int changes = 0;
  QObject::connect(l10n, &L10n::languageChanged, [&] { ++changes; });
  l10n->setLanguage(QStringLiteral("ar"));
  EXPECT_TRUE(l10n->rightToLeft());
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  l10n->setLanguage(QStringLiteral("de"));
  EXPECT_FALSE(l10n->rightToLeft());
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
  EXPECT_EQ(changes, 2);
}

TEST_F(L10nTest, AvailableLanguagesAreTheBundledTables) {
  const QStringList languages = L10n::availableLanguages();
  for (const char* language : {"en", "de", "ar"}) {
    EXPECT_TRUE(languages.contains(QString::fromLatin1(language))) << language;
  }
}

// Every bundled table is a JSON object of texts (or plural forms) whose placeholders match their
// source's, so that no translation drops or invents an argument.
TEST_F(L10nTest, TranslationsKeepTheirSourcesPlaceholders) {
  const QRegularExpression placeholder(QStringLiteral("%(\\d+\\$)?(@|lld|ld|d)"));
  const auto placeholders = [&](const QString& text) {
    QStringList out;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) out << it.next().captured(2);
    out.sort();
    return out;
  };
  for (const QString& language : L10n::availableLanguages()) {
    for (const char* table : {L10n::kLocalizable, L10n::kDirect}) {
      L10n::instance()->setLanguage(language);
      QFile file(QStringLiteral(":/qt/qml/Veskar/Ui/l10n/%1/%2.json")
                     .arg(language, QLatin1StringView(table)));
      if (!file.open(QIODevice::ReadOnly)) continue;  // English has none
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
      ASSERT_TRUE(doc.isObject()) << file.fileName().toStdString();
      const QJsonObject object = doc.object();
      for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string where = language.toStdString() + ": " + it.key().toStdString();
        if (it.value().isString()) {
          EXPECT_EQ(placeholders(it.value().toString()), placeholders(it.key())) << where;
          continue;
        }
        // Plural forms: each a text of its CLDR category; one that spells its count ("two
        // days") leaves that number out.
        ASSERT_TRUE(it.value().isObject()) << where;
        const QJsonObject forms = it.value().toObject();
        EXPECT_TRUE(forms.value(QStringLiteral("other")).isString()) << where;
        QStringList withoutCount = placeholders(it.key());
        withoutCount.removeOne(QStringLiteral("lld"));
        for (auto form = forms.begin(); form != forms.end(); ++form) {
          EXPECT_TRUE(
              QStringList({"zero", "one", "two", "few", "many", "other"}).contains(form.key()))
              << where << " " << form.key().toStdString();
          const QStringList found = placeholders(form.value().toString());
          EXPECT_TRUE(found == placeholders(it.key()) || found == withoutCount)
              << where << " " << form.key().toStdString();
        }
      }
    }
  }
}

}  // namespace
}  // namespace veskar::ui
