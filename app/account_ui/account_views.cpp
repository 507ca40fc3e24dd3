// Screenshot views of the account module, over an account store signed in to an in-memory
// account service.
#include "app/account_ui/account_views.h"

#include "app/account_ui/account_screen_model.h"
#include "app/account_ui/email_recovery_model.h"
#include "app/account_ui/testing/sample_account.h"
#include "app/ui/view_registry.h"

namespace veskar {

namespace {

using testing::SampleAccount;

// Clocks at the tool's fixed time; they live as long as the tool.
app::ManualAppClock& clockOf(const ui::ViewContext& context) {
  // The vector owns the clocks through pointers, so a reference handed out earlier stays valid
  // when the vector grows and moves its elements.
  static std::vector<std::unique_ptr<app::ManualAppClock>> clocks;
  // Milliseconds become seconds, and the cast before the division keeps the fraction: 1500 gives
  // 1.5.
  return *clocks.emplace_back(std::make_unique<app::ManualAppClock>(
      Date::since1970(static_cast<double>(context.now.toMSecsSinceEpoch()) / 1000)));
}

// Makes a new sample on each call, so no two views share a store. The arrow binds before the star:
// what is dereferenced is the sample's `store` member, not the sample itself.
AccountStore& sampleStore(const ui::ViewContext& context, const SampleAccount::Options& options) {
  return *(new SampleAccount(options, context.owner))->store;
}

// Gives the model its own store and clock; the string callback it has to be given does nothing
// here.
AccountScreenModel* screenModel(const ui::ViewContext& context,
                                const SampleAccount::Options& options) {
  return new AccountScreenModel(
      sampleStore(context, options), clockOf(context), [](const QString&) {}, context.owner);
}

// Taking a plain QObject pointer puts models of different classes into the variant as the same
// type.
QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

// The length matters to account.devices.limit, which sets `deviceSlots` to the same number, 2.
const std::vector<std::string> kOtherDevices = {"pQ1w8Xb4Tt0kLs2vYmZ9c3RfHj6nUe5aGd7oIi4E1x0=",
                                                "Zk3c9Vn2Bq7Rt1Ws5Ye8Ua4Ii6Oo0Pp3Ll2Kk9Jj1H="};

}  // namespace

// Each entry joins a view name to a QML type, a size and a lambda. Models are built inside the
// lambdas, which capture nothing and work from the context they are given.
void register_account_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Account");
  const QSize size{440, 700};
  registry.add(QStringLiteral("account.screen"),
               {module, QStringLiteral("AccountScreen"), size, [](const ui::ViewContext& context) {
                  return withModel(screenModel(context, {.otherDevices = kOtherDevices}));
                }});
  registry.add(QStringLiteral("account.screen.revealed"),
               {module, QStringLiteral("AccountScreen"), size, [](const ui::ViewContext& context) {
                  auto* model = screenModel(context, {.otherDevices = kOtherDevices});
                  // Toggled before the model is handed over, so this view differs from
                  // account.screen only in the model's state.
                  model->toggleReveal();
                  return withModel(model);
                }});
  registry.add(QStringLiteral("account.devices.limit"),
               {module, QStringLiteral("DevicesScreen"), size, [](const ui::ViewContext& context) {
                  auto* model =
                      screenModel(context, {.deviceSlots = 2, .otherDevices = kOtherDevices});
                  // The view takes the devices part alone, but the whole screen model is built to
                  // get it.
                  return withModel(model->devices());
                }});
  registry.add(
      QStringLiteral("account.recoveryEmail.current"),
      {module, QStringLiteral("RecoveryEmailView"), size, [](const ui::ViewContext& context) {
         auto* model =
             screenModel(context, {.recoveryEmail = QStringLiteral("ann.lindqvist@example.com")});
         return withModel(model->recoveryEmail());
       }});
  registry.add(
      QStringLiteral("account.recoverEmail"),
      {module, QStringLiteral("RecoverWithEmailView"), size, [](const ui::ViewContext& context) {
         // Made directly, without an account screen model, over a store whose sample is not signed
         // in.
         return withModel(new EmailRecoveryModel(sampleStore(context, {.signedIn = false}),
                                                 clockOf(context), context.owner));
       }});
  registry.add(
      QStringLiteral("account.recoverCode"),
      {module, QStringLiteral("RecoverCodeView"), size, [](const ui::ViewContext& context) {
         auto* model =
             new EmailRecoveryModel(sampleStore(context, {}), clockOf(context), context.owner);
         QVariantMap properties = withModel(model);
         // This view takes a second property beside `model`: the address.
         properties.insert(QStringLiteral("email"), QStringLiteral("ann.lindqvist@example.com"));
         return properties;
       }});
}

}  // namespace veskar
