// veskar-screenshot --view <name> [--fixture file.json] [--lang xx] [--dark] --out x.png
// [--size WxH] [--list]: renders one view offscreen with the software renderer, animations off,
// a fixed clock and the bundled font, so that a rendering is the same on every machine.
#include <QtQml/qqmlextensionplugin.h>
#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdio>

#include "app/locations_ui/locations_views.h"
#include "app/account_ui/account_views.h"
#include "app/onboarding/onboarding_views.h"
#include "app/home_ui/home_views.h"
#include "app/recovery/recovery_views.h"
#include "app/settings_ui/settings_views.h"
#include "app/ui/ui_setup.h"
#include "app/ui/view_registry.h"
#include "app/ui/view_renderer.h"
#include "app/updates_ui/updates_views.h"
#include "app/usage/usage_views.h"

// Turns the command line into a single render request and writes the resulting image, or prints
// the view names. The static QML plugins are imported here so that the linker keeps them and the
// registered views find their modules. main() sets up the rendering environment first, then
// creates the application, parses, fills the registry, checks the options and only then prepares
// the application and renders. Each failure goes through fail(), which gives the exit code 1.
Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_RecoveryPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UpdatesPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_LocationsPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_AccountPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_OnboardingPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_HomePlugin)

namespace {

// Returns the exit code so that a caller can report and leave in one statement.
int fail(const QString& message) {
  std::fprintf(stderr, "veskar-screenshot: %s\n", qPrintable(message));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QGuiApplication is constructed, so this has to come before
  // it; qputenv also replaces a value set by the user.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QSG_RENDER_LOOP", "basic");
  // The graphics API can only be chosen before the first Quick window sets up its scene graph.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("veskar-screenshot"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Renders a view of the application to PNG."));
  parser.addHelpOption();
  const QCommandLineOption view({QStringLiteral("view")}, QStringLiteral("View name."),
                                QStringLiteral("name"));
  const QCommandLineOption fixture({QStringLiteral("fixture")},
                                   QStringLiteral("JSON object the view is made from."),
                                   QStringLiteral("file"));
  const QCommandLineOption lang({QStringLiteral("lang")}, QStringLiteral("Language (default en)."),
                                QStringLiteral("code"), QStringLiteral("en"));
  const QCommandLineOption dark({QStringLiteral("dark")}, QStringLiteral("Dark appearance."));
  const QCommandLineOption out({QStringLiteral("out")}, QStringLiteral("PNG to write."),
                               QStringLiteral("file"));
  const QCommandLineOption size({QStringLiteral("size")}, QStringLiteral("Window size WxH."),
                                QStringLiteral("WxH"));
  const QCommandLineOption list({QStringLiteral("list")}, QStringLiteral("List the views."));
  parser.addOptions({view, fixture, lang, dark, out, size, list});
  // Handles --help and unknown options itself by printing a message and ending the process.
  parser.process(app);

  veskar::ui::ViewRegistry registry;
  veskar::ui::register_ui_views(registry);
  veskar::register_recovery_views(registry);
  veskar::register_usage_views(registry);
  veskar::register_updates_views(registry);
  veskar::register_settings_views(registry);
  veskar::register_locations_views(registry);
  veskar::register_account_views(registry);
  veskar::register_onboarding_views(registry);
  veskar::register_home_views(registry);

  // Comes before the check for required options, so --list works on its own.
  if (parser.isSet(list)) {
    for (const QString& name : registry.names()) std::printf("%s\n", qPrintable(name));
    return 0;
  }
  if (!parser.isSet(view) || !parser.isSet(out))
    return fail(QStringLiteral("--view and --out are required"));

  veskar::ui::RenderRequest request;
  request.view = parser.value(view);
  request.language = parser.value(lang);
  request.dark = parser.isSet(dark);
  if (parser.isSet(fixture)) {
    QFile file(parser.value(fixture));
    if (!file.open(QIODevice::ReadOnly))
      return fail(QStringLiteral("cannot read ") + file.fileName());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // A parse error yields a null document, so this one test turns away malformed JSON as well as
    // arrays.
    if (!doc.isObject()) return fail(file.fileName() + QStringLiteral(": not a JSON object"));
    request.fixture = doc.object();
  }
  if (parser.isSet(size)) {
    const QStringList parts = parser.value(size).split(u'x');
    bool w_ok = false;
    bool h_ok = false;
    // With any other number of parts, as in "440" or "1x2x3", both flags stay false and the check
    // below refuses the value. toInt() also clears its flag for text that is not a number.
    if (parts.size() == 2) request.size = QSize(parts[0].toInt(&w_ok), parts[1].toInt(&h_ok));
    // The upper bound limits the memory an image can take: 8192 x 8192 pixels at 4 bytes each are
    // already 256 MiB.
    if (!w_ok || !h_ok || request.size.width() <= 0 || request.size.height() <= 0 ||
        request.size.width() > 8192 || request.size.height() > 8192) {
      return fail(QStringLiteral("--size wants WxH, e.g. 440x700"));
    }
  }

  // Left until the arguments have been checked, so a bad option fails before any view is set up.
  veskar::ui::prepare_application(request.language);
  auto image = veskar::ui::render_view(registry, request);
  if (!image) return fail(image.error());
  // The format is named explicitly, so the output is PNG whatever the file's extension.
  if (!image->save(parser.value(out), "PNG"))
    return fail(QStringLiteral("cannot write ") + parser.value(out));
  return 0;
}
