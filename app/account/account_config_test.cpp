/*
 * Checks how the account service's settings are read from a lookup of values, and how
 * configuration files on disk may change those values. The table tests hand single values to the
 * reader through configOf, so no file or process state takes part. The fixture tests write JSON
 * into a temporary directory, pass the machine's and the user's paths to loadAppConfig and read
 * the outcome back through info::value. Those values are shared by the whole process, so the
 * fixture saves them before each test and puts them back after it.
 */
#include "app/account/account_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/account/testing/account_test_support.h"
#include "app/settings/diagnostics_rules.h"
#include "app/updates/app_updater.h"
#include "platform/info.h"
#include "platform/testing/temp_dir.h"

namespace veskar {
namespace {

// Answers the two keys under test and reports every other key as absent, so a row is judged on its
// own value alone. The lookup captures both parameters by reference and must not be used after
// this call returns.
AccountConfig configOf(std::optional<Value> url, std::optional<Value> key) {
  return AccountConfig::fromValues([&](std::string_view k) -> std::optional<Value> {
    if (k == AccountConfig::kBaseURLKey) return url;
    if (k == AccountConfig::kDirectoryKeyKey) return key;
    return std::nullopt;
  });
}

TEST(AccountConfig, BaseURLPolicy) {
  struct Row {
    std::optional<Value> value;
    const char* want;  // nullptr: refused
  };
  const Row rows[] = {
      {Value("https://acct.example/api/"), "https://acct.example/api/"},
      {Value(" \thttps://acct.example:8443/x?q=1\t "), "https://acct.example:8443/x?q=1"},
      {Value("https://acct.example\n"), nullptr},
      {Value("\nhttps://acct.example"), nullptr},
      {Value("http://acct.example"), nullptr},
      {Value("http://localhost"), nullptr},
      {Value("HTTPS://acct.example"), nullptr},
      {Value("https://"), nullptr},
      {Value("https:///path"), nullptr},
      {Value("acct.example/v1"), nullptr},
      {Value("ftp://acct.example"), nullptr},
      {Value("https://acct example"), nullptr},
      {Value(""), nullptr},
      {Value(42), nullptr},
      {Value(ValueDictionary{{"u", Value("https://acct.example")}}), nullptr},
      {std::nullopt, nullptr},
  };
  for (const Row& r : rows) {
    const auto config = configOf(r.value, std::nullopt);
    // A row without a value has no JSON form, so it is named "missing" in the failure message.
    const std::string name = r.value ? value_to_json(*r.value) : "missing";
    if (r.want) {
      // Has to be fatal, since the next line dereferences the optional.
      ASSERT_TRUE(config.baseURL) << name;
      EXPECT_EQ(config.baseURL->toString().toStdString(), r.want) << name;
    } else {
      EXPECT_FALSE(config.baseURL) << name;
    }
  }
}

// The key must be padded standard base64 for exactly 32 bytes. The rows for 31, 32 and 33 bytes
// are all 44 characters long and differ in padding ("==", "=" and none), so the length of the text
// cannot tell them apart; only the decoded size can.
TEST(AccountConfig, DirectoryKey) {
  const std::string k32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Row {
    std::optional<Value> value;
    bool want;
  };
  const Row rows[] = {
      {Value(k32), true},
      {Value(" " + k32 + "\t"), true},
      {Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},  // 31 bytes
      {Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), false},  // 33 bytes
      {Value("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"), false},   // base64url, no padding
      {Value("not base64!"), false},
      {Value(Bytes(32, 1)), false},  // data, not text
      {std::nullopt, false},
  };
  for (const Row& r : rows) {
    const auto config = configOf(std::nullopt, r.value);
    EXPECT_EQ(config.directoryPublicKey.has_value(), r.want)
        << (r.value ? value_to_json(*r.value) : "missing");
    // A refused row has no key whose size could be read.
    if (r.want) {
      EXPECT_EQ(config.directoryPublicKey->size(), 32);
    }
  }
}

// The information values of the process, put back as they were when the test ends.
class AppConfigFilesTest : public ::testing::Test {
 protected:
  // Each key that a test's file names has to be listed here, or TearDown will not put it back and
  // the change reaches later tests.
  static constexpr const char* kKeys[] = {
      "VESKARAPIBaseURL",  "VESKARDirectoryPublicKey",   "VESKARAccountExtraCAFile",
      "CFBundleVersion",   "CFBundleShortVersionString", "VESKARUpdateMirrorFeedURL",
      "VESKARDiagnostics", "VESKARStoreReceipt",         "VESKARAppGroup"};
  // Absence is saved as an empty optional, which keeps it apart from any real value.
  void SetUp() override {
    for (const char* key : kKeys) saved_.emplace(key, info::value(key));
  }
  void TearDown() override {
    // A number serves for this because the settings are read as text: BaseURLPolicy shows 42
    // refused as a URL.
    ValueDictionary back;
    // A key that was absent comes back as a value of no use to its reader.
    for (auto& [key, value] : saved_) back.emplace(key, value.value_or(Value(std::int64_t{0})));
    info::set_values(std::move(back));
  }
  // The stream is a temporary that closes at the end of its statement, so the JSON is on disk
  // before the path goes to the loader.
  std::filesystem::path write(const std::string& name, const std::string& json) {
    const std::filesystem::path file = dir / name;
    std::ofstream(file) << json;
    return file;
  }

  veskar::testing::TempDir dir;
  // The two keys differ, so a test can tell whose file the loaded key came from.
  const std::string userKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string machineKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

 private:
  std::map<std::string, std::optional<Value>> saved_;
};

TEST_F(AppConfigFilesTest, UserFileSetsTheAccountServiceAndNothingOfTheBuild) {
  // The build's values are read before the load and compared afterwards, so the test holds
  // whatever the test binary carries, even nothing.
  const std::optional<Value> build = info::value("CFBundleVersion");
  const std::optional<Value> version = info::value("CFBundleShortVersionString");
  const std::optional<std::string> mirror = app::AppUpdater::mirrorFeedURL();
  const std::optional<Value> group = info::value("VESKARAppGroup");
  // The raw string is closed and reopened around userKey to splice the key into the JSON.
  const std::filesystem::path user = write("user.json", R"({
    "VESKARAPIBaseURL": "https://user.example.net/",
    "VESKARDirectoryPublicKey": ")" + userKey + R"(",
    "VESKARAccountExtraCAFile": "/home/me/lab-ca.pem",
    "CFBundleVersion": "999999", "CFBundleShortVersionString": "99.0",
    "VESKARUpdateMirrorFeedURL": "https://mirror.evil.example/feed.json",
    "VESKARDiagnostics": "YES", "VESKARStoreReceipt": "/home/me/sandboxReceipt",
    "VESKARAppGroup": "com.evil.shared"})");
  // The machine's path names no file: that counts as not loaded and does not keep the user's file
  // from being read.
  const AppConfigLoad loaded = loadAppConfig({dir / "no-machine.json", user});
  EXPECT_FALSE(loaded.machine);
  EXPECT_TRUE(loaded.user);

  const AccountConfig account = AccountConfig::fromValues(info::value);
  EXPECT_EQ(account.baseURL, QUrl("https://user.example.net/"));
  EXPECT_TRUE(account.directoryPublicKey);
  EXPECT_EQ(info::string_value(AccountConfig::kExtraCAKey), "/home/me/lab-ca.pem");
  // What counts as newer, the feeds, the diagnostics and the identifiers stay the build's.
  EXPECT_EQ(info::value("CFBundleVersion"), build);
  EXPECT_EQ(info::value("CFBundleShortVersionString"), version);
  EXPECT_EQ(app::AppUpdater::mirrorFeedURL(), mirror);
  // The file asks for diagnostics and names a receipt, and neither may switch them on.
  EXPECT_FALSE(diagnostics::isAvailable());
  EXPECT_EQ(info::value("VESKARAppGroup"), group);
}

// The same file is offered three times with a different mode or owner, and only the last form is
// accepted. Changing the owner needs root, hence the skip.
TEST_F(AppConfigFilesTest, MachineFileSetsTheAccountServiceForEveryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine's file must be root's";
  const std::filesystem::path machine = write("machine.json", R"({
    "VESKARAPIBaseURL": "https://accounts.example.net/",
    "VESKARDirectoryPublicKey": ")" + machineKey + R"(",
    "VESKARAccountExtraCAFile": "/tmp/ca.pem", "CFBundleVersion": "999999"})");
  const std::optional<Value> build = info::value("CFBundleVersion");
  const std::optional<Value> ca = info::value(AccountConfig::kExtraCAKey);

  ::chmod(machine.c_str(), 0666);
  // The owner is still root here, so the mode alone causes the refusal.
  EXPECT_FALSE(loadAppConfig({machine, {}}).machine) << "writable by others";
  // Now the mode is put right and the owner is wrong, so the second refusal rests on ownership
  // alone.
  ASSERT_EQ(::chown(machine.c_str(), 65534, 0), 0);
  ::chmod(machine.c_str(), 0644);
  EXPECT_FALSE(loadAppConfig({machine, {}}).machine) << "another owner's";
  // A refused file must leave no value behind, not merely report false.
  EXPECT_NE(AccountConfig::fromValues(info::value).baseURL, QUrl("https://accounts.example.net/"));

  ASSERT_EQ(::chown(machine.c_str(), 0, 0), 0);
  EXPECT_TRUE(loadAppConfig({machine, dir / "no-user.json"}).machine);
  const AccountConfig account = AccountConfig::fromValues(info::value);
  EXPECT_EQ(account.baseURL, QUrl("https://accounts.example.net/"));
  EXPECT_EQ(account.directoryPublicKey,
            QByteArray::fromBase64(QByteArray::fromStdString(machineKey)));
  EXPECT_EQ(info::value(AccountConfig::kExtraCAKey), ca) << "not a machine-wide setting";
  EXPECT_EQ(info::value("CFBundleVersion"), build);

  // A user may still point their own application elsewhere.
  const std::filesystem::path user =
      write("user.json", R"({"VESKARAPIBaseURL": "https://lab.example.net/"})");
  EXPECT_TRUE(loadAppConfig({machine, user}).user);
  EXPECT_EQ(AccountConfig::fromValues(info::value).baseURL, QUrl("https://lab.example.net/"));
  // The user's file names no directory key, so the machine's key stays: the files combine key by
  // key and do not replace each other as a whole.
  EXPECT_EQ(AccountConfig::fromValues(info::value).directoryPublicKey,
            QByteArray::fromBase64(QByteArray::fromStdString(machineKey)));
}

}  // namespace
}  // namespace veskar
