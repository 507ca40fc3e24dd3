// The texts of the module's resources, the language's locale and Qt's translations.
#include "app/ui/l10n.h"

#include <QDir>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "app/texts/l10n_rules.h"

namespace veskar::ui {

namespace {

// Shared by availableLanguages() and setLanguage(), so the folders listed are the ones tables load
// from.
const QString kTablesRoot = QLatin1StringView(i18n::kTablesRoot);

}  // namespace

L10n::L10n(QObject* parent) : QObject(parent) {}

L10n::~L10n() = default;

L10n* L10n::instance() {
  // Built on the first call and not deleted at exit, so callers running late in shutdown still
  // find it.
  static L10n* const object = new L10n();  // lives for the whole process
  return object;
}

L10n* L10n::create(QQmlEngine*, QJSEngine*) {
  // An engine takes ownership of what create() returns unless told otherwise; it would then delete
  // an object that C++ models and other engines still use.
  QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
  return instance();
}

QStringList L10n::availableLanguages() {
  QStringList out = QDir(kTablesRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  // English needs no folder, its sources being its texts. Folders "ar" and "de" give "en", "ar",
  // "de".
  if (!out.contains(QStringLiteral("en"))) out.prepend(QStringLiteral("en"));
  return out;
}

void L10n::setLanguage(const QString& language) {
  // Must come before setDefault() below, because locale() asks AppTexts, not language_.
  i18n::AppTexts::instance().load(language, kTablesRoot);
  language_ = language;
  QLocale::setDefault(locale());
  // Qt's own texts (its dialogs' buttons and captions) from Debian's translations of Qt.
  if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
  // The translator replaced here has just been taken out of the application.
  qtTranslator_ = std::make_unique<QTranslator>();
  if (QCoreApplication::instance() != nullptr &&
      qtTranslator_->load(QLocale(language), QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(qtTranslator_.get());
  } else {
    // A translator that could not be loaded or installed is dropped, so a non-null qtTranslator_
    // means an installed one; the removal above relies on that.
    qtTranslator_.reset();
  }
  // Layout direction belongs to QGuiApplication, so a program with a plain QCoreApplication skips
  // it.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    QGuiApplication::setLayoutDirection(layoutDirection());
  }
  // Comes last, so handlers read the new language, locale and direction. It is sent even when the
  // same language is set again.
  Q_EMIT languageChanged();
}

bool L10n::rightToLeft() const {
  return l10n_rules::is_right_to_left(language_);
}

Qt::LayoutDirection L10n::layoutDirection() const {
  return rightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

QString L10n::lookup(const QString& table, const QString& source) const {
  return i18n::AppTexts::instance().lookup(table, source);
}

QLocale L10n::locale() const {
  return i18n::AppTexts::instance().locale();
}

QString L10n::string(const QString& source, const QVariantList& args) const {
  return i18n::AppTexts::instance().text(QLatin1StringView(kLocalizable), source, args);
}

QString L10n::direct(const QString& source, const QVariantList& args) const {
  return i18n::AppTexts::instance().text(QLatin1StringView(kDirect), source, args);
}

// Fills the pattern as given, without a table lookup.
QString L10n::format(const QString& pattern, const QVariantList& args) const {
  return l10n_rules::format(pattern, args, locale());
}

QString tr_text(const QString& source, const QVariantList& args) {
  return L10n::instance()->string(source, args);
}

QString tr_direct(const QString& source, const QVariantList& args) {
  return L10n::instance()->direct(source, args);
}

}  // namespace veskar::ui
