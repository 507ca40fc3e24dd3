// The profile store on real files: typed round trip, revisions, per-uid listing, modes, saves
// that would not read back, corrupt files kept aside (the last few), and the parsed copy it keeps
// between loads.
#include "platform/ne/profile_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

// Each test gives its own store a fresh temporary directory, changes profiles through save() and
// remove(), and checks the outcome through load(), find() or the files themselves. This function
// builds a profile without an identifier, so saving its result adds a new one; the relay argument
// tells profiles apart. Tests that need a damaged or edited file write it behind the store's back
// and then watch what the next load() does. files_parsed() shows whether a load used the copy in
// memory.
Profile tunnel(const char* relay) {
  Profile p;
  p.localizedDescription = "VESKAR";
  p.isEnabled = true;
  TunnelProtocol proto;
  proto.providerBundleIdentifier = "com.veskar.ios.tunnel";
  // false and 0 stand side by side so that a round trip which turns a boolean into an integer, or
  // the reverse, is noticed.
  proto.providerConfiguration["killSwitch"] = Value(false);
  proto.providerConfiguration["port"] = Value(0);
  // 0xff never occurs in UTF-8 and 0x00 ends a C string, so these bytes survive only if data is
  // not handled as text.
  proto.providerConfiguration["relays"] = Value(Bytes{0x00, 0xff});
  proto.providerConfiguration["relayId"] = Value(relay);
  p.protocolConfiguration = proto;
  return p;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
  // file's 0100600 becomes 0600.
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
  // Goes into the same uid's file as the two tunnels, so the loads below show that the kind
  // filters the list: two packet tunnels and one proxy.
  Profile proxy = tunnel("p");
  proxy.kind = ProfileKind::transparentProxy;
  ASSERT_TRUE(store.save(1000, proxy));
  ASSERT_TRUE(store.save(1001, tunnel("other")));

  auto mine = store.load(1000, ProfileKind::packetTunnel);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  // Compared with what save() answered, not with what was passed in, because the store assigns the
  // identifier and the revision.
  EXPECT_EQ((*mine)[0], *a);
  EXPECT_EQ((*mine)[1], *b);
  const auto& config = (*mine)[0].protocolConfiguration->providerConfiguration;
  EXPECT_EQ(config.at("killSwitch"), Value(false));
  EXPECT_TRUE(config.at("killSwitch").isBool());
  EXPECT_TRUE(config.at("port").isInteger());
  EXPECT_EQ(config.at("relays"), Value(Bytes{0x00, 0xff}));
  EXPECT_EQ(store.load(1000, ProfileKind::transparentProxy)->size(), 1u);
  EXPECT_EQ(store.load(1001, ProfileKind::packetTunnel)->size(), 1u);
  // A uid without a file has an empty list, which is not an error.
  EXPECT_TRUE(store.load(1002, ProfileKind::packetTunnel)->empty());
  EXPECT_FALSE(store.find(1001, a->identifier));  // another uid's profile is not there
  // Uid 1002 is absent although it was just loaded: reading creates no file.
  EXPECT_EQ(store.owners(), (std::vector<uid_t>{1000, 1001}));

  EXPECT_EQ(mode_of(tmp / "profiles"), 0700u);
  EXPECT_EQ(mode_of(tmp / "profiles" / "1000.json"), 0600u);
}

TEST(ProfileStoreTest, ASaveOverANewerRevisionIsStale) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  auto first = store.save(1000, tunnel("a"));
  ASSERT_TRUE(first);
  // Both copies carry revision 1. Saving copy1 moves the stored profile to 2, so copy2 comes with
  // an outdated number.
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
  // The flag set through copy1 is still there, so the refused save changed nothing.
  EXPECT_TRUE(store.find(1000, first->identifier)->isOnDemandEnabled);

  // Removed meanwhile: a save of the old copy is stale too; a remove of nothing succeeds.
  ASSERT_TRUE(store.remove(1000, first->identifier));
  EXPECT_TRUE(store.remove(1000, first->identifier));
  // Revision 2 marks this as a profile that was stored before. Only revision 0 with an unknown
  // identifier would be taken as new.
  EXPECT_EQ(store.save(1000, *second).error().code, 4);
  EXPECT_TRUE(store.load(1000, ProfileKind::packetTunnel)->empty());
}

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` with the one occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A second match would leave it open which part of the file the edit changed.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(ProfileStoreTest, TheParsedCopyServesLoadsUntilTheFileChanges) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  const auto file = tmp / "profiles" / "1000.json";
  auto saved = store.save(1000, tunnel("relay-one"));
  ASSERT_TRUE(saved);
  Profile current = *saved;
  // Loads twice, so that the second load has to be served from memory. The parse count is the
  // total since the store was created, not the number for this call.
  auto expect_loads = [&](const std::vector<Profile>& want, std::uint64_t parses) {
    for (int i = 0; i < 2; ++i) {
      auto all = store.load(1000, ProfileKind::packetTunnel);
      ASSERT_TRUE(all) << all.error().description;
      EXPECT_EQ(*all, want);
    }
    // Checked after both loads: had the second one parsed again, the total would be one too high.
    EXPECT_EQ(store.files_parsed(), parses);
  };
  // What the store wrote is what it keeps: nothing to parse.
  expect_loads({current}, 0);
  current.isOnDemandEnabled = true;
  auto again = store.save(1000, current);
  ASSERT_TRUE(again);
  current = *again;
  expect_loads({current}, 0);

  // Changed from outside with the size and the modification time (to the nanosecond) kept:
  // replaced by a rename, then rewritten in place.
  struct Row {
    const char* name;
    bool in_place;
  } rows[] = {{"replaced", false}, {"edited in place", true}};
  std::uint64_t parses = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string from =
        *current.protocolConfiguration->providerConfiguration.at("relayId").asString();
    // Both names have nine characters, like relay-one, so the file size stays the same. The rows
    // build on each other: relay-one becomes relay-two, then relay-333.
    const std::string to = row.in_place ? "relay-333" : "relay-two";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // The quotes are part of the search, so only a whole JSON string can match.
    const std::string text = replaced(contents(file), "\"" + from + "\"", "\"" + to + "\"");
    const auto target = row.in_place ? file : tmp / "profiles" / "new";
    {
      // Opened without O_TRUNC: the new text is as long as the old and covers it completely when
      // written in place.
      veskar::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::write(fd.get(), text.data(), text.size()), ssize_t(text.size()));
      const timespec times[2] = {before.st_atim, before.st_mtim};
      // Has to follow the write, which sets a new modification time itself.
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    // The rename brings a new inode under the old name, while the other row keeps the inode. The
    // store has to notice both.
    if (!row.in_place) std::filesystem::rename(target, file);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // An outside edit does not raise the revision, so only the relay differs in what is expected.
    current.protocolConfiguration->providerConfiguration["relayId"] = Value(to);
    // One more parse for the two loads: the total is 1 after the first row and 2 after the second.
    expect_loads({current}, ++parses);
  }

  // Removed from outside: nothing is served from the old copy.
  std::filesystem::remove(file);
  expect_loads({}, parses);
}

TEST(ProfileStoreTest, ACorruptFileIsReportedAndKeptAsideNotReplacedByAnEmptyList) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  ASSERT_TRUE(store.save(1000, tunnel("a")));
  // Breaks off inside the first record, so the file can be read but not parsed.
  const std::string garbage = "{\"profiles\": [ {\"kind\": 7";
  { std::ofstream(tmp / "profiles" / "1000.json") << garbage; }

  auto load = store.load(1000, ProfileKind::packetTunnel);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, 5);
  std::filesystem::path aside;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "profiles")) {
    // Searched by prefix because the rest of the name depends on when the file was set aside.
    if (e.path().filename().string().starts_with("1000.json.corrupt")) aside = e.path();
  }
  ASSERT_FALSE(aside.empty());
  std::ifstream in(aside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  // A later save starts a fresh list; the corrupt copy stays.
  ASSERT_TRUE(store.save(1000, tunnel("b")));
  // Only the new profile is listed. The first one, which the store had written itself, does not
  // come back from memory.
  EXPECT_EQ(store.load(1000, ProfileKind::packetTunnel)->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(aside));
}

// A provider configuration holding `depth` dictionaries, one inside the other.
ValueDictionary nested(int depth) {
  ValueDictionary inner{{"leaf", Value(true)}};
  // Starts at 1 because the innermost dictionary counts as a level: nested(3) is two "level"
  // dictionaries around the "leaf" one.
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
  // Every row starts with just the first profile stored, so a row that succeeds removes its
  // profile again.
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
    // The list still holds exactly the first profile: a refused save neither adds to it nor
    // damages it.
    EXPECT_EQ(*all, std::vector<Profile>{*kept});
  }
  // A refusal has to come before the real file is touched, so nothing may have been set aside as
  // corrupt.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "profiles")) {
    EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
  }
}

TEST(ProfileStoreTest, OnlyTheNewestFewCorruptFilesAreKept) {
  testing::TempDir tmp;
  ProfileStore store(tmp / "profiles");
  // The files below are written before any save, so the directory has to exist already.
  ASSERT_TRUE(store.prepare());
  const auto dir = tmp / "profiles";
  // The numbers are written out of order, so the order of creation does not match the order of the
  // names. With the file set aside by the load, uid 1000 has five and may keep three: the new one,
  // 400 and 300. The file of uid 1001 does not count towards that limit.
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
