// The account gate and the onboarding pages over the real account store, against the lab account
// service on loopback: creating an account, signing in with its number, the error alert, and the
// device-slot sheet. The pages are loaded offscreen and checked by object name.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>

#include "app/account/account_number.h"
#include "app/account/account_store.h"
#include "app/account/qt_http_client.h"
#include "app/account/testing/account_test_support.h"
#include "app/account/testing/lab_account_client.h"
#include "app/account/testing/scripted_store.h"
#include "app/onboarding/onboarding_model.h"
#include "app/onboarding/sign_in_form.h"
#include "app/ui/ui_setup.h"
#include "lab/account/account_service.h"
#include "platform/testing/temp_dir.h"
#include "trust/wg_key_pair.h"

namespace veskar {
namespace {

using AccountPhase = AccountStore::Phase;

// Runs the event loop until `done` holds (false after ten seconds).
bool waitUntil(const std::function<bool()>& done) {
  // A steady clock keeps changes of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Work started by the tests finishes through events on this thread, so sleeping here would
    // hold up the very thing being waited for. The condition is tested again after each slice.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The item named `name` under `root` in the visual tree (repeated items have no object parent).
QQuickItem* itemNamed(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  // Depth first with the parent before its children, so the first match in child order wins when a
  // name occurs more than once.
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = itemNamed(child, name)) return found;
  }
  return nullptr;
}

// Gives each test its own service, store, model and engine. SetUp builds them in order of
// dependence, and the test then calls load() for the page it needs; find() returns null until
// then.
class OnboardingLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = testing::startLabAccount(dir / "state", 1);
    ASSERT_TRUE(lab.ok()) << lab.error();
    service = std::move(lab->service);
    http = lab->client.http;
    config = lab->client.config;
    // A failed assertion ends SetUp and skips the test body, but TearDown still runs, which is
    // fine because resetting an empty pointer does nothing.
    ASSERT_TRUE(config.directoryPublicKey);
    store = std::make_unique<AccountStore>(config, http, keychain,
                                           Defaults::in(dir.path(), "standard"));
    model = std::make_unique<OnboardingModel>(*store);
    ui::prepare_engine(engine);
  }

  void TearDown() override {
    // Users go before what they use: the page reads the model, and the model holds a reference to
    // the store. The last settle() runs while the service and the HTTP client still exist.
    window.reset();
    model.reset();
    store.reset();
    testing::settle();
  }

  // Loads `file` of the module into an offscreen window with the model.
  QQuickItem* load(const QString& file, QVariantMap properties = {}) {
    // Passed as an initial property so that the page has its model before its creation completes.
    properties.insert(QStringLiteral("model"), QVariant::fromValue(model.get()));
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Veskar/Onboarding/") + file));
    window = std::make_unique<QQuickWindow>();
    window->resize(440, 700);
    QObject* object = component.createWithInitialProperties(properties);
    // A non-fatal check, because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) return nullptr;
    // Both parents are needed: the object parent makes the window own the page and lets
    // findChild() reach it, while the parent item places it in the visual tree.
    item->setParent(window.get());
    item->setParentItem(window->contentItem());
    item->setSize(window->size());
    window->show();
    testing::settle();
    return item;
  }

  template <class T = QQuickItem>
  T* find(const char* name) const {
    return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }

  // Emits the signal directly instead of sending a mouse event, so a disabled button would react
  // too; tests check isEnabled() separately. A null button ends only this helper, not the calling
  // test.
  static void click(QObject* button) {
    ASSERT_NE(button, nullptr);
    QMetaObject::invokeMethod(button, "clicked");
    testing::settle();
  }

  std::size_t accountReads() const {
    std::size_t n = 0;
    for (const auto& r : service->requests()) n += (r.method + " " + r.target) == "GET /v1/account";
    return n;
  }

  // Hoisted above the store: the store's requests deliver into the service's log.
  ::veskar::testing::TempDir dir;
  std::unique_ptr<lab::AccountService> service;
  std::shared_ptr<QtHttpClient> http;
  AccountConfig config;
  testing::ScriptedStore keychain;
  std::unique_ptr<AccountStore> store;
  std::unique_ptr<OnboardingModel> model;
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(OnboardingLabTest, CreateAccountShowsTheNumberUntilContinue) {
  load(QStringLiteral("OnboardingView.qml"));
  ASSERT_NE(find("welcomePage"), nullptr);
  // Goes to the sign-in page and back first, so the create button is then used on a root that has
  // been returned to.
  model->showSignIn();
  testing::settle();
  ASSERT_NE(find("signInPage"), nullptr);
  model->back();
  testing::settle();

  click(find<QObject>("createAccountButton"));
  // Being idle is not enough, since a failed creation ends idle as well. In that case the wait
  // runs out and the store's error is printed.
  ASSERT_TRUE(waitUntil([&] { return !store->busy() && store->newAccountNumber(); }))
      << (store->lastError() ? store->lastError()->shown() : QString()).toStdString();
  testing::settle();
  const QString number = *store->newAccountNumber();
  EXPECT_TRUE(model->needsOnboarding());
  ASSERT_NE(find("newAccountPage"), nullptr);
  // The texts are looked up inside this page, so an item of the same name elsewhere in the stack
  // cannot be picked up.
  auto* page = find("newAccountPage");
  EXPECT_EQ(page->findChild<QQuickItem*>("newAccountNumber")->property("text").toString(),
            groupAccountNumber(number));
  EXPECT_EQ(page->findChild<QQuickItem*>("pageTitle")->property("text").toString(),
            "Your Account Number");

  auto* next = find("continueButton");
  EXPECT_FALSE(next->isEnabled());
  find<QObject>("savedCheckbox")->setProperty("checked", true);
  // In Qt Quick Controls, toggled reports a user's action and is not emitted when checked is set
  // from code, so the test emits it itself.
  QMetaObject::invokeMethod(find<QObject>("savedCheckbox"), "toggled");
  testing::settle();
  EXPECT_TRUE(next->isEnabled());
  click(next);
  EXPECT_FALSE(model->needsOnboarding());
  EXPECT_EQ(store->phase(), AccountPhase::signedIn);
}

TEST_F(OnboardingLabTest, SignInWithACreatedNumberStartsOneSignInForTwoReturns) {
  // Created directly in the service's book, so the store starts signed out and knows nothing of
  // this number.
  const QString number = QString::fromStdString(service->book().create_account().number);
  load(QStringLiteral("SignInPage.qml"));
  auto* field = find("accountNumberField");
  ASSERT_NE(field, nullptr);
  auto* form = window->findChild<SignInForm*>();
  ASSERT_NE(form, nullptr);

  form->setText(number + "9");  // a 17th digit is dropped
  EXPECT_EQ(form->text(), groupAccountNumber(number));
  testing::settle();
  EXPECT_EQ(field->property("text").toString(), groupAccountNumber(number));
  EXPECT_EQ(find("digitCounter")->property("text").toString(), "16 / 16");
  EXPECT_TRUE(find("signInButton")->isEnabled());

  // The request log covers the whole life of the service, so only the difference from this point
  // counts.
  const std::size_t before = accountReads();
  form->submit();
  // No events run between submit() and this check, so the store has to be busy by the time
  // submit() returns; that is what stops the second one.
  EXPECT_TRUE(store->busy());
  EXPECT_FALSE(find("signInButton")->isEnabled());
  form->submit();  // Return again while the first runs
  ASSERT_TRUE(waitUntil([&] { return !store->busy(); }));
  EXPECT_EQ(store->phase(), AccountPhase::signedIn);
  EXPECT_EQ(store->number(), number);
  EXPECT_FALSE(model->needsOnboarding());
  // One sign-in: a second would have read the account again.
  EXPECT_EQ(accountReads() - before, 1u);
}

TEST_F(OnboardingLabTest, RefusedNumberShowsTheAlertAndOkClearsIt) {
  load(QStringLiteral("OnboardingView.qml"));
  model->showSignIn();
  testing::settle();
  auto* form = window->findChild<SignInForm*>();
  ASSERT_NE(form, nullptr);
  // Sixteen digits, so the form accepts them, but no account with this number was created in the
  // book.
  form->setText("1111 2222 3333 4444");
  form->submit();
  ASSERT_TRUE(waitUntil([&] { return !store->busy(); }));
  testing::settle();

  auto* alert = find<QObject>("errorAlert");
  ASSERT_NE(alert, nullptr);
  // A popup is visible while its enter transition runs and counts as opened only afterwards, so
  // either state will do.
  EXPECT_TRUE(alert->property("opened").toBool() || alert->property("visible").toBool());
  EXPECT_EQ(alert->property("title").toString(), "Something Went Wrong");
  EXPECT_EQ(alert->property("message").toString(),
            QString::fromUtf8(
                "That account number wasn\u2019t recognised. Check the 16 digits and try again."));
  // The search starts at the alert's content and follows child items, because find() follows
  // object parents.
  auto* content = alert->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);
  click(itemNamed(content, "alertButton0"));
  EXPECT_FALSE(store->lastError());
  EXPECT_TRUE(waitUntil([&] { return !alert->property("visible").toBool(); }));
  // The number stays for correction.
  EXPECT_EQ(form->text(), "1111 2222 3333 4444");
}

TEST_F(OnboardingLabTest, GateShowsTheDevicesSheetWhileSlotsAreFullAndLaterClosesIt) {
  const std::string number = service->book().create_account().number;
  auto pair = generate_wg_key_pair();
  ASSERT_TRUE(pair);
  // One registered device is enough to fill the slots here, so the sign-in below finds no room for
  // this one.
  ASSERT_EQ(service->book().add_device(number, pair->public_key).first,
            lab::AccountBook::AddDevice::added);
  load(QStringLiteral("AccountGate.qml"));
  ASSERT_NE(find("onboardingView"), nullptr);
  auto* sheet = find<QObject>("deviceSlotSheet");
  // Fetched before the sign-in: the sheet exists while closed and outlives the onboarding view, so
  // the same pointer can be watched throughout.
  ASSERT_NE(sheet, nullptr);

  model->signIn(QString::fromStdString(number));
  ASSERT_TRUE(waitUntil([&] { return !store->busy(); }));
  testing::settle();
  ASSERT_TRUE(store->needsDeviceSlot());
  EXPECT_EQ(find("onboardingView"), nullptr);
  EXPECT_TRUE(waitUntil([&] { return sheet->property("opened").toBool(); }));

  click(find<QObject>("laterButton"));
  EXPECT_FALSE(store->needsDeviceSlot());
  // The store's flag clears at once, but the sheet may still be playing its exit transition, hence
  // the wait.
  EXPECT_TRUE(waitUntil([&] { return !sheet->property("visible").toBool(); }));
}

}  // namespace
}  // namespace veskar
