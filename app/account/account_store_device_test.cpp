/*
 * Exercises how the account store registers this device, repairs a half-stored identity and keeps
 * it in step with the account, against a fake service and a fake keychain. A test arranges the
 * service and the keychain, creates the store with make(), drives its coroutines with run(), then
 * compares the request routes, the stored items and the published fields. A scripted answer
 * replaces the service's own reply for one route. A held route leaves its request unanswered until
 * the test completes it, which lets a test change the account while an operation is suspended.
 */
#include "app/account/account_store.h"

#include <gtest/gtest.h>

#include "app/account/testing/store_fixture.h"

namespace veskar {
namespace {

using testing::answerOf;
using testing::FakeHttpClient;
using testing::run;
using AccountPhase = AccountStore::Phase;
using Item = SecretItem;
using Record = AccountStore::WgDeviceRecord;

// A fixed key pair: private key bytes 1..32 and its X25519 public key.
const QString kPrivate = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// Contains a slash and ends in padding, so its form in a request path differs from the standard
// Base64 kept in the keychain.
const QString kPublic = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=";

// Starts each test with one account on the service and its number in the device item, but no
// device registered. The store is left to the test, so that the keychain can be arranged before
// make().
class DeviceTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    service.addAccount(kNumber);
    keychain.put(Item::deviceNumber, kNumber);
  }
};

// With both the record and the device credential stored, the missing token credential has to be
// rebuilt from local items alone, since no request may go out.
TEST_F(DeviceTest, CompleteIdentityNeedsNoRequest) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  keychain.remove(Item::tokenCredential);
  AccountStore& s = make();
  ASSERT_TRUE(run(s.ensureDevice()));
  EXPECT_EQ(s.thisDeviceKey(), kPublic);
  EXPECT_EQ(keychain.text(Item::tokenCredential), QString("cred-1")) << "rebuilt when absent";
  EXPECT_TRUE(http->requests().empty());

  // The item is removed as well as made unreadable for one look-up, so any write by the store
  // would show up as a present item. Absent and unreadable must stay distinct: only the first is a
  // reason to write.
  keychain.remove(Item::tokenCredential);
  keychain.unreadableLookups[Item::tokenCredential] = 1;
  ASSERT_TRUE(run(s.ensureDevice()));
  EXPECT_FALSE(keychain.text(Item::tokenCredential)) << "an unreadable one is left alone";
}

// Each row leaves part of an identity behind. The previous public key can come from the credential
// item or be derived from the record's private key; when either gives one, that key is deleted
// from the account before a new one is registered. The last three rows yield no key, so they only
// register: "AAAA", for instance, decodes to 3 bytes instead of 32.
TEST_F(DeviceTest, HalfStoredIdentities) {
  struct Row {
    const char* name;
    bool credential;
    std::optional<QByteArray> record;
    std::vector<std::string> wantRoutes;
  };
  // Request paths carry the key as unpadded URL-safe Base64, because a slash would split the path:
  // "C9/AsrhtHHw=" at the end becomes "C9_AsrhtHHw".
  const QString url = QString(kPublic).replace('+', '-').replace('/', '_').remove('=');
  const std::string removal = "DELETE v1/devices/" + url.toStdString();
  const Row rows[] = {
      {"credential without record", true, std::nullopt, {removal, "POST v1/devices"}},
      {"record without credential",
       false,
       Record::make(kPrivate, std::nullopt).encode(),
       {removal, "POST v1/devices"}},
      {"undecodable record", false, QByteArray("{\"privateKey\":1}"), {"POST v1/devices"}},
      {"record with a bad key",
       false,
       Record::make("AAAA", std::nullopt).encode(),
       {"POST v1/devices"}},
      {"nothing", false, std::nullopt, {"POST v1/devices"}},
  };
  for (const Row& r : rows) {
    keychain = {};
    http->clear();
    keychain.put(Item::deviceNumber, kNumber);
    // Emptying the account's device list makes the removal in the first two rows hit a key the
    // service doesn't know.
    service.accounts[kNumber].devices.clear();
    if (r.credential) {
      keychain.put(Item::deviceCredential, AccountStore::StoredDevice{kPublic, "c"}.encode());
    }
    if (r.record) keychain.put(Item::wgDevice, *r.record);
    // A marker for the clean-up: it survives exactly when the stored device items were not
    // deleted.
    keychain.put(Item::prefetchedTokens, "old tokens");
    AccountStore& s = make();
    // The previous key is gone from the account already (404): set-up goes on all the same.
    ASSERT_TRUE(run(s.ensureDevice())) << r.name;
    EXPECT_EQ(service.routes(), r.wantRoutes) << r.name;
    ASSERT_EQ(service.accounts[kNumber].devices.size(), 1u) << r.name;
    const auto& device = service.accounts[kNumber].devices[0];
    EXPECT_EQ(s.thisDeviceKey(), QString::fromStdString(device.key)) << r.name;
    // Even where the old private key is still readable, it is not registered again; a fresh pair
    // replaces it.
    EXPECT_NE(device.key, kPublic.toStdString()) << r.name;
    auto record = Record::decode(keychain.bytes(Item::wgDevice).value_or(""));
    ASSERT_TRUE(record) << r.name;
    EXPECT_EQ(record->ipv4Addresses,
              QStringList{"10.64.0." + QString::number(device.index) + "/32"});
    EXPECT_EQ(record->mtu, 1280);
    EXPECT_EQ(
        AccountStore::StoredDevice::decode(keychain.bytes(Item::deviceCredential).value_or("")),
        (AccountStore::StoredDevice{QString::fromStdString(device.key),
                                    QString::fromStdString(device.credential)}));
    EXPECT_EQ(keychain.text(Item::tokenCredential), QString::fromStdString(device.credential));
    // Items are deleted only when a previous key was taken off the account.
    EXPECT_EQ(keychain.text(Item::prefetchedTokens).has_value(), r.wantRoutes.size() == 1)
        << r.name;
  }
}

// Unlike a 404, a 500 leaves it unknown whether the old key is still on the account. Set-up stops
// before registering, and the credential item stays, so a later attempt still knows which key to
// remove.
TEST_F(DeviceTest, RemovalRefusedKeepsTheItems) {
  keychain.put(Item::deviceCredential, AccountStore::StoredDevice{kPublic, "c"}.encode());
  AccountStore& s = make();
  service.scripted["DELETE v1/devices/B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw"].push_back(
      answerOf(500));
  auto r = run(s.ensureDevice());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().description(),
      UserText(QStringLiteral("The server couldn’t complete the request (%lld). Try again later."),
               {qlonglong(500)}));
  EXPECT_TRUE(keychain.text(Item::deviceCredential));
  EXPECT_EQ(service.routes().size(), 1u);
}

TEST_F(DeviceTest, UnreadableKeychainWaitsThenGivesUp) {
  // Two unreadable answers cost two waits, and the third look-up succeeds, within the limit of
  // kDeviceLookups.
  keychain.unreadableLookups[Item::wgDevice] = 2;
  AccountStore& s = make();
  ASSERT_TRUE(run(s.ensureDevice()));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                           std::chrono::seconds(1)}));
  EXPECT_TRUE(s.thisDeviceKey());

  waits.clear();
  // All four look-ups fail here, with waits only between them, hence 4 - 1 = 3. The call ends in
  // an error instead of treating the item as absent, which would replace a working registration.
  keychain.unreadableLookups[Item::deviceCredential] = 4;
  auto r = run(s.ensureDevice());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), QString("VESKAR couldn’t read its saved keys. Make sure your "
                                             "keyring is running and unlocked, then try again."));
  EXPECT_EQ(waits.size(), 3u);
}

// A full account is not an error for the caller: ensureDevice succeeds, raises needsDeviceSlot and
// stores no record. Signed out, it also succeeds, without sending anything.
TEST_F(DeviceTest, SlotsFullAndSignedOut) {
  service.accounts[kNumber].deviceSlots = 0;
  AccountStore& s = make();
  ASSERT_TRUE(run(s.ensureDevice()));
  EXPECT_TRUE(s.needsDeviceSlot());
  EXPECT_FALSE(keychain.text(Item::wgDevice));

  s.signOut(true, true);
  http->clear();
  ASSERT_TRUE(run(s.ensureDevice()));
  EXPECT_TRUE(http->requests().empty());
}

// The service has already added the device when the local write fails, so the error leaves a key
// on the account that this device can't use yet.
TEST_F(DeviceTest, FailedWriteAfterRegistrationIsRepairedNextTime) {
  keychain.failingWrites[Item::deviceCredential] = -25308;
  AccountStore& s = make();
  auto r = run(s.ensureDevice());
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().description().shown().toStdString(),
      "Couldn’t save your account securely: this computer’s keyring is locked or not running.");
  ASSERT_EQ(service.accounts[kNumber].devices.size(), 1u);
  const std::string first = service.accounts[kNumber].devices[0].key;

  // Only the record was stored: its key is taken off the account and a new one registered.
  keychain.failingWrites.clear();
  // The retry takes the path for a record without a credential: the public key derived from the
  // stored private key names the entry to remove, so the account ends with one device, not two.
  ASSERT_TRUE(run(s.ensureDevice()));
  ASSERT_EQ(service.accounts[kNumber].devices.size(), 1u);
  EXPECT_NE(service.accounts[kNumber].devices[0].key, first);
}

// Signing out while the registration is on its way: nothing of it may be stored for the tunnel,
// and the key just registered leaves the old account.
TEST_F(DeviceTest, NumberChangedDuringRegistration) {
  AccountStore& s = make();
  service.held.insert("POST v1/devices");
  auto setUp = s.ensureDevice();
  // Lets the coroutine run until it is suspended on the held request; only then does signing out
  // fall in the middle of the registration.
  testing::settle();
  auto held = http->held();
  ASSERT_EQ(held.size(), 1u);
  s.signOut(true, true);
  // Released before the reply is delivered, so that later requests are answered normally.
  service.held.clear();
  http->complete(held[0], answerOf(201, R"({"wg_public_key":"bmV3","device_credential":"c"})"));
  EXPECT_TRUE(run(std::move(setUp)));
  for (Item i : {Item::wgDevice, Item::deviceCredential, Item::tokenCredential}) {
    EXPECT_FALSE(keychain.text(i)) << SecretItems::service(i);
  }
  EXPECT_EQ(s.thisDeviceKey(), std::nullopt);
  // The removal names the key from the service's reply, "bmV3", and must carry the number the
  // registration was sent with, because after signing out the store has no number in use.
  EXPECT_EQ(service.routes().back(), "DELETE v1/devices/bmV3");
  EXPECT_EQ(http->requests().back().header("Authorization"), QByteArray("Bearer 1234567890123456"));
}

TEST_F(DeviceTest, DeviceRecord) {
  EXPECT_EQ(Record::make("k", std::nullopt), (Record{"k", {}, {}, {}, 1280}));
  // Addresses are split by family in their given order and keep their prefix or lack of one, while
  // DNS servers of both families share one list.
  EXPECT_EQ(
      Record::make("k", AccountAPI::WgInterface{{"10.0.0.2/32", "fd00::2/128", "10.0.0.3"},
                                                {"10.0.0.1", "fd00::1"}}),
      (Record{"k", {"10.0.0.2/32", "10.0.0.3"}, {"fd00::2/128"}, {"10.0.0.1", "fd00::1"}, 1280}));
  // Decoding checks the shape, not the content: "k" is no valid key, yet it comes back unchanged.
  // A key of the wrong length is caught later, when its public key is needed.
  const Record r{"k", {"a"}, {"b:"}, {"c"}, 1280};
  EXPECT_EQ(Record::decode(r.encode()), r);
  // A record without "mtu" is rejected, not filled in with the default of 1280.
  EXPECT_FALSE(Record::decode(
      R"({"privateKey":"k","ipv4Addresses":[],"ipv6Addresses":[],"dnsServers":[]})"));
  EXPECT_EQ((AccountStore::StoredDevice{"p", "c"}.encode()),
            R"({"credential":"c","publicKey":"p"})");
}

// Only the entry whose key is this device's may change the record. Addresses and DNS servers are
// replaced and the private key is kept, since the service's list doesn't contain it.
TEST_F(DeviceTest, RecordFollowsTheDeviceList) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  AccountStore& s = make();
  using Entry = AccountAPI::DeviceEntry;
  const AccountAPI::WgInterface moved{{"10.9.0.7/32", "fc00::7/128"}, {"10.9.0.1"}};
  const QByteArray before = *keychain.bytes(Item::wgDevice);

  keychain.log.clear();
  s.updateDeviceRecord({{"other", moved}, {kPublic, std::nullopt}});
  s.updateDeviceRecord({{"other", moved}});
  EXPECT_TRUE(keychain.log.empty()) << "no interface, or not listed: untouched";

  s.updateDeviceRecord({Entry{kPublic, moved}});
  EXPECT_EQ(Record::decode(*keychain.bytes(Item::wgDevice)),
            (Record{kPrivate, {"10.9.0.7/32"}, {"fc00::7/128"}, {"10.9.0.1"}, 1280}));
  keychain.log.clear();
  s.updateDeviceRecord({Entry{kPublic, moved}});
  EXPECT_TRUE(keychain.log.empty()) << "the same list writes nothing";
  EXPECT_NE(before, *keychain.bytes(Item::wgDevice));
}

TEST_F(DeviceTest, RefreshWithThisDeviceListed) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  AccountStore& s = make();
  run(s.refresh());
  EXPECT_EQ(service.routes(),
            (std::vector<std::string>{"GET v1/account", "GET v1/devices", "GET v1/account/email"}));
  EXPECT_EQ(s.info(), (AccountAPI::AccountInfo{5}));
  EXPECT_EQ(s.devices(), QStringList{kPublic});
  // The field is optional, so false means the service answered that no address is bound; an unset
  // value would fail here.
  EXPECT_EQ(s.recoveryEmailBound(), false);
}

// The first list lacks this device's key, so refresh registers a new one and fetches the list
// again; without the second fetch the published devices would miss the new key. No removal is
// sent, as the old key is already gone.
TEST_F(DeviceTest, RefreshAfterAnotherDeviceRemovedThisOne) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  service.accounts[kNumber].devices.clear();
  service.accounts[kNumber].devices.push_back({"someone-else", "x", 9});
  AccountStore& s = make();
  run(s.refresh());
  ASSERT_TRUE(s.thisDeviceKey());
  EXPECT_NE(*s.thisDeviceKey(), kPublic);
  EXPECT_EQ(s.devices(), (QStringList{"someone-else", *s.thisDeviceKey()}));
  EXPECT_EQ(service.routes(),
            (std::vector<std::string>{"GET v1/account", "GET v1/devices", "POST v1/devices",
                                      "GET v1/devices", "GET v1/account/email"}));
}

TEST_F(DeviceTest, RefreshWaitsForAFreeSlot) {
  service.accounts[kNumber].deviceSlots = 0;
  AccountStore& s = make();
  run(s.refresh());
  EXPECT_TRUE(s.needsDeviceSlot());
  http->clear();
  // While the flag is up and no slot is free, a refresh sends no registration, which would only be
  // refused again.
  run(s.refresh());
  EXPECT_EQ(service.routes(),
            (std::vector<std::string>{"GET v1/account", "GET v1/devices", "GET v1/account/email"}));
}

TEST_F(DeviceTest, RefreshFailures) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  AccountStore& s = make();
  // Only the device list fails. The account reply that did arrive is withheld, but the recovery
  // e-mail is still asked for.
  service.scripted["GET v1/devices"].push_back(answerOf(500));
  run(s.refresh());
  EXPECT_EQ(
      s.lastError(),
      UserText(QStringLiteral("The server couldn’t complete the request (%lld). Try again later."),
               {qlonglong(500)}));
  EXPECT_EQ(s.info(), std::nullopt) << "both replies are published together or not at all";
  EXPECT_EQ(service.routes().back(), "GET v1/account/email");

  // Refused, and the saved number is the one in use: signed out, no directory request.
  keychain.put(Item::accountNumber, kNumber);
  service.accounts.clear();
  http->clear();
  run(s.refresh());
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_EQ(s.lastError(), QString("This account is no longer valid. Sign in again."));
  EXPECT_EQ(keychain.text(Item::signedOutNumber), QString(kNumber));
  EXPECT_EQ(service.routes(), (std::vector<std::string>{"GET v1/account", "GET v1/devices"}));
}

// The saved number differs from the refused one, so the store switches to it instead of signing
// out, shows no message and registers this device there. The refused number also leaves the
// newline-separated history, while the other entry stays.
TEST_F(DeviceTest, RefusedNumberGivesWayToTheSavedOne) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  keychain.put(Item::accountNumber, kOther);
  keychain.put(Item::previousNumbers, QByteArray(kNumber) + "\n1000000000000001");
  service.accounts.erase(kNumber);
  service.addAccount(kOther);
  AccountStore& s = make();
  run(s.refresh());
  EXPECT_EQ(s.number(), QString(kOther));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(s.lastError(), std::nullopt);
  EXPECT_EQ(s.previousNumbers(), QStringList{"1000000000000001"});
  EXPECT_EQ(service.accounts[kOther].devices.size(), 1u);
}

// The user signs in with another number while a refresh waits: the old refresh publishes nothing.
TEST_F(DeviceTest, RefreshDropsRepliesForANumberNoLongerInUse) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  service.addAccount(kOther);
  AccountStore& s = make();
  // Both requests are in flight at the same time, so two held entries are expected before either
  // is answered.
  service.held = {"GET v1/account", "GET v1/devices"};
  auto stale = s.refresh();
  testing::settle();
  auto held = http->held();
  ASSERT_EQ(held.size(), 2u);
  service.held.clear();
  run(s.signIn(kOther));
  ASSERT_EQ(s.number(), QString(kOther));
  // Snapshots and counters are taken after the sign-in has finished, so a change seen from here on
  // can only come from the stale replies. Their values, 99 slots and an empty list, would be
  // noticed if published.
  const QStringList devicesNow = s.devices();
  const auto infoNow = s.info();
  int changes = 0;
  QObject::connect(&*store, &AccountStore::devicesChanged, [&] { ++changes; });
  QObject::connect(&*store, &AccountStore::infoChanged, [&] { ++changes; });
  http->clear();
  http->complete(held[0], answerOf(200, R"({"device_slots":99})"));
  http->complete(held[1], answerOf(200, R"({"devices":[]})"));
  run(std::move(stale));
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(s.devices(), devicesNow);
  EXPECT_EQ(s.info(), infoNow);
  EXPECT_TRUE(http->requests().empty()) << "no recovery-e-mail status or directory request";
}

TEST_F(DeviceTest, RemoveDevice) {
  registerThisDevice(kNumber, kPrivate, kPublic);
  service.accounts[kNumber].devices.push_back({"b3RoZXI=", "x", 8});
  AccountStore& s = make();
  run(s.refresh());
  ASSERT_EQ(s.devices(), (QStringList{kPublic, "b3RoZXI="}));

  // Another device the service no longer knows: the message stays, the key too.
  service.accounts[kNumber].devices.pop_back();
  run(s.removeDevice("b3RoZXI="));
  EXPECT_EQ(s.lastError(), QString("That device is no longer on this account."));
  EXPECT_EQ(s.devices(), (QStringList{kPublic, "b3RoZXI="}));

  // This device itself: its secrets go and a new key is registered at once.
  run(s.removeDevice(kPublic));
  ASSERT_TRUE(s.thisDeviceKey());
  EXPECT_NE(*s.thisDeviceKey(), kPublic);
  EXPECT_EQ(s.devices(), QStringList{*s.thisDeviceKey()});
  EXPECT_EQ(s.lastError(), std::nullopt);
  EXPECT_FALSE(s.busy());
}

// The only slot is taken by another device, so the refresh can't register this one. Removing that
// device frees the slot, and the same call completes the registration and updates the list.
TEST_F(DeviceTest, FreeingASlotRegistersThisDevice) {
  service.accounts[kNumber].deviceSlots = 1;
  service.accounts[kNumber].devices.push_back({"b3RoZXI=", "x", 8});
  AccountStore& s = make();
  run(s.refresh());
  ASSERT_TRUE(s.needsDeviceSlot());
  run(s.removeDevice("b3RoZXI="));
  EXPECT_FALSE(s.needsDeviceSlot());
  ASSERT_TRUE(s.thisDeviceKey());
  EXPECT_EQ(s.devices(), QStringList{*s.thisDeviceKey()});

  // With no number in use, removing a device does nothing at all: no request and no message.
  s.signOut(true, true);
  http->clear();
  run(s.removeDevice("anything"));
  EXPECT_TRUE(http->requests().empty());
  EXPECT_EQ(s.lastError(), std::nullopt);
}

}  // namespace
}  // namespace veskar
