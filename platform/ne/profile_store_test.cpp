// The profile store on real files: typed round trip, revisions, per-uid listing, modes, saves
// that would not read back, and corrupt files kept aside (the last few).
#include "platform/ne/profile_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/testing/temp_dir.h"

namespace veskar::ne {
namespace {

Profile tunnel(const char* relay) {
  Profile p;
  p.localizedDescription = "VESKAR";
  p.isEnabled = true;
  TunnelProtocol proto;
  proto.providerBundleIdentifier = "com.veskar.ios.tunnel";
  proto.providerConfiguration["killSwitch"] = Value(false);
  proto.providerConfiguration["port"] = Value(0);
  proto.providerConfiguration["relays"] = Value(Bytes{0x00, 0xff});
  proto.providerConfiguration["relayId"] = Value(relay);
  p.protocolConfiguration = proto;
  return p;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ProfileStoreTest, SavesAndLoadsTypedProfilesInCreationOrderPerUidAndKind) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  auto a = store.save(1000, tunnel("a"));
  ASSERT_TRUE(a) << a.error().description;
  EXPECT_FALSE(a->identifier.empty());
  EXPECT_EQ(a->revision, 1u);
  auto b = store.save(1000, tunnel("b"));
  ASSERT_TRUE(b);
  Profile proxy = tunnel("p");
  proxy.kind = ProfileKind::transparentProxy;
  ASSERT_TRUE(store.save(1000, proxy));
  ASSERT_TRUE(store.save(1001, tunnel("other")));

  auto mine = store.load(1000, ProfileKind::packetTunnel);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0], *a);
  EXPECT_EQ((*mine)[1], *b);
  const auto& config = (*mine)[0].protocolConfiguration->providerConfiguration;
  EXPECT_EQ(config.at("killSwitch"), Value(false));
  EXPECT_TRUE(config.at("killSwitch").isBool());
  EXPECT_TRUE(config.at("port").isInteger());
  EXPECT_EQ(config.at("relays"), Value(Bytes{0x00, 0xff}));
  EXPECT_EQ(store.load(1000, ProfileKind::transparentProxy)->size(), 1u);
  EXPECT_EQ(store.load(1001, ProfileKind::packetTunnel)->size(), 1u);
  EXPECT_TRUE(store.load(1002, ProfileKind::packetTunnel)->empty());
  EXPECT_FALSE(store.find(1001, a->identifier));  // another uid's profile is not there
  EXPECT_EQ(store.owners(), (std::vector<uid_t>{1000, 1001}));

  EXPECT_EQ(mode_of(tmp / "profiles"), 0700u);
  EXPECT_EQ(mode_of(tmp / "profiles" / "1000.json"), 0600u);
}

TEST(ProfileStoreTest, ASaveOverANewerRevisionIsStale) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  auto first = store.save(1000, tunnel("a"));
  ASSERT_TRUE(first);
  Profile copy1 = *first, copy2 = *first;
  copy1.isOnDemandEnabled = true;
  auto second = store.save(1000, copy1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 2u);

  copy2.isEnabled = false;
  auto stale = store.save(1000, copy2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().domain, kVPNErrorDomain);
  EXPECT_EQ(stale.error().code, 4);
  EXPECT_TRUE(store.find(1000, first->identifier)->isOnDemandEnabled);

  // Removed meanwhile: a save of the old copy is stale too; a remove of nothing succeeds.
  ASSERT_TRUE(store.remove(1000, first->identifier));
  EXPECT_TRUE(store.remove(1000, first->identifier));
  EXPECT_EQ(store.save(1000, *second).error().code, 4);
  EXPECT_TRUE(store.load(1000, ProfileKind::packetTunnel)->empty());
}

TEST(ProfileStoreTest, ACorruptFileIsReportedAndKeptAsideNotReplacedByAnEmptyList) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  ASSERT_TRUE(store.save(1000, tunnel("a")));
  const std::string garbage = "{\"profiles\": [ {\"kind\": 7";
  { std::ofstream(tmp / "profiles" / "1000.json") << garbage; }

  auto load = store.load(1000, ProfileKind::packetTunnel);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, 5);
  std::filesystem::path aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "profiles")) {
    if (e.path().filename().string().starts_with("1000.json.corrupt")) aside = e.path();
  }
  ASSERT_FALSE(aside.empty());
  std::ifstream in(aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  // A later save starts a fresh list; the corrupt copy stays.
  ASSERT_TRUE(store.save(1000, tunnel("b")));
  EXPECT_EQ(store.load(1000, ProfileKind::packetTunnel)->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(aside));
}

// A provider configuration holding `depth` dictionaries, one inside the other.
ValueDictionary nested(int depth) {
  ValueDictionary inner{{"leaf", Value(true)}};
  for (int i = 1; i < depth; ++i) inner = ValueDictionary{{"level", Value(std::move(inner))}};
  return inner;
}

TEST(ProfileStoreTest, ASaveThatWouldNotReadBackIsRefusedAndNothingIsLost) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  auto kept = store.save(1000, tunnel("a"));
  ASSERT_TRUE(kept);
  struct Row {
    const char* name;
    ValueDictionary config;
    bool stored;
  } rows[] = {
      // The control socket reads 64 levels; the file holds a profile one level deeper.
      {"60 levels", nested(60), true},
      {"61 levels", nested(61), false},
      {"beside the first, more than one frame holds",
       {{"blob", Value(Bytes(ProfileStore::kMaxFileBytes * 3 / 4, 0x5a))}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Profile p = tunnel("b");
    p.protocolConfiguration->providerConfiguration = row.config;
    auto saved = store.save(1000, p);
    auto all = store.load(1000, ProfileKind::packetTunnel);
    ASSERT_TRUE(all) << all.error().description;
    if (row.stored) {
      ASSERT_TRUE(saved);
      ASSERT_EQ(all->size(), 2u);
      EXPECT_EQ(all->back(), *saved);
      ASSERT_TRUE(store.remove(1000, saved->identifier));
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().domain, kVPNErrorDomain);
    EXPECT_EQ(saved.error().code, 1);
    EXPECT_EQ(*all, std::vector<Profile>{*kept});
  }
  for (const auto& e : std::filesystem::directory_iterator(tmp / "profiles")) {
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
  }
}

TEST(ProfileStoreTest, OnlyTheNewestFewCorruptFilesAreKept) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  ASSERT_TRUE(store.prepare());
  const auto dir = tmp / "profiles";
  for (const char* name :
       {"1000.json.corrupt-100", "1000.json.corrupt-300", "1000.json.corrupt-200",
        "1000.json.corrupt-400", "1001.json.corrupt-100"}) {
    std::ofstream(dir / name) << "old";
  }
  { std::ofstream(dir / "1000.json") << "{"; }
  ASSERT_FALSE(store.load(1000, ProfileKind::packetTunnel));

  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Sorted by name, the one just set aside (a ten-digit time) comes first.
  ASSERT_EQ(left.size(), 4u);
  std::ifstream newest(dir / left[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(newest), {}), "{");
  EXPECT_EQ(std::vector(left.begin() + 1, left.end()),
            (std::vector<std::string>{"1000.json.corrupt-300", "1000.json.corrupt-400",
                                      "1001.json.corrupt-100"}));
}

}  // namespace
}  // namespace veskar::ne
