// Runs the settings module's Qt Quick tests offscreen with the Ui module set up as the application
// does, and fixtures that make settings models over in-process controllers.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QtQuickTest>

#include "app/settings_ui/testing/settings_sample.h"
#include "app/ui/testing/quick_test_setup.h"
#include "shared/veskar_shared.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UpdatesPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_SettingsPlugin)

class Fixtures : public QObject {
  Q_OBJECT

 public:
  // The settings of a fresh install.
  Q_INVOKABLE QObject* settings() { return kept(&veskar::testing::makeSettingsSample(this)); }
  // The split-tunnelling section in `status` ("off", "waitingForVPN", "active",
  // "blockedByKillSwitch", "failed").
  Q_INVOKABLE QObject* split(const QString& status) {
    using Status = veskar::SplitTunnelController::Status;
    const std::map<QString, Status> statuses = {
        {"off", Status::off},
        {"waitingForVPN", Status::waitingForVPN},
        {"active", Status::active},
        {"blockedByKillSwitch", Status::blockedByKillSwitch},
        {"failed", Status::failed}};
    return kept(&veskar::testing::makeSplitSample(this, statuses.at(status)));
  }
  Q_INVOKABLE bool killSwitchOffered() const { return veskar::VESKARShared::killSwitchOffered(); }

 private:
  // The samples own their models; the engine must not collect them.
  static QObject* kept(QObject* model) {
    QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
    return model;
  }
};

QUICK_TEST_MAIN_WITH_SETUP(veskar_settings, veskar::ui::QuickTestSetupWith<Fixtures>)

#include "quick_test_main.moc"
