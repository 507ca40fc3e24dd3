/*
 * Runs one set of item rules against both the memory and the file store through the Keychain
 * interface, then checks what only one of them has. For the file store that is the modes on disk,
 * persistence between instances and the refusal of a linked item file; for the memory store it is
 * the switches that make calls fail.
 */
#include "platform/keychain.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace veskar::keychain {
namespace {

using veskar::testing::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The parameter picks the store: true for the file one, false for the memory one.
class KeychainSemantics : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // The subdirectory does not exist yet, so the first operation of the test has to create it.
      store_ = std::make_unique<FileKeychain>(dir_ / "keychain");
    } else {
      store_ = std::make_unique<MemoryKeychain>();
    }
  }
  // Declared before store_ so that the store is destroyed first, while its directory still exists.
  TempDir dir_;
  std::unique_ptr<Keychain> store_;
};

TEST_P(KeychainSemantics, StatusesFollowItemRules) {
  Keychain& k = *store_;
  Attributes a{"svc", "", "Label"};
  // {} leaves the account out and matches every account; the "" used further down matches only the
  // item with an empty account.
  EXPECT_EQ(k.remove({"svc", {}}), kItemNotFound);
  EXPECT_EQ(k.probe({"svc", {}}), kItemNotFound);
  EXPECT_EQ(k.update({"svc", {}}, bytes("x")), kItemNotFound);
  EXPECT_EQ(k.add(a, bytes("one")), kSuccess);
  EXPECT_EQ(k.add(a, bytes("two")), kDuplicateItem);  // add never updates
  EXPECT_EQ(k.add({"svc", "acct", "Other"}, bytes("three")), kSuccess);

  SecretBytes data;
  EXPECT_EQ(k.copyData({"svc", ""}, &data), kSuccess);
  EXPECT_EQ(std::string(data.reveal().begin(), data.reveal().end()), "one");
  EXPECT_EQ(k.update({"svc", ""}, bytes("new")), kSuccess);
  std::vector<Attributes> attrs;
  EXPECT_EQ(k.copyAttributes({"svc", {}}, &attrs), kSuccess);
  // Asserted, because the next check indexes the vector. Items keep the order of adding, so
  // attrs[0] is the one that was updated.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].label, "Label");  // an update keeps the other attributes
  EXPECT_EQ(k.copyData({"svc", ""}, &data), kSuccess);
  EXPECT_EQ(std::string(data.reveal().begin(), data.reveal().end()), "new");

  EXPECT_EQ(k.remove({"svc", {}}), kSuccess);  // removes every match
  EXPECT_EQ(k.copyAttributes({"svc", {}}, &attrs), kItemNotFound);
  EXPECT_EQ(k.remove({"svc", {}}), kItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Stores, KeychainSemantics, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TEST(FileKeychain, FilesAreOwnerOnlyAndSurviveANewInstance) {
  TempDir dir;
  // Each temporary keychain keeps no items in memory, so the later lookup through a new one must
  // read them from disk.
  ASSERT_EQ(FileKeychain(dir / "kc").add({"svc", "", "L"}, bytes("secret")), kSuccess);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "kc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "kc" / "items.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SecretBytes data;
  EXPECT_EQ(FileKeychain(dir / "kc").copyData({"svc", {}}, &data), kSuccess);
  EXPECT_EQ(data.size(), 6u);
}

TEST(FileKeychain, SymlinkedItemFileIsNotFollowed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kc");
  ::chmod((dir / "kc").c_str(), 0700);
  {
    // The target is a valid empty store, so if the link were followed the add would succeed and
    // the test would fail.
    FILE* f = std::fopen((dir / "outside.json").c_str(), "w");
    std::fputs("{\"items\":[]}", f);
    std::fclose(f);
  }
  std::filesystem::create_symlink(dir / "outside.json", dir / "kc" / "items.json");
  FileKeychain k(dir / "kc");
  EXPECT_NE(k.add({"svc", "", "L"}, bytes("x")), kSuccess);
  EXPECT_NE(k.copyData({"svc", {}}, nullptr), kSuccess);
}

TEST(MemoryKeychain, LockedAndFailingReads) {
  MemoryKeychain k;
  ASSERT_EQ(k.add({"svc", "", "L"}, bytes("x")), kSuccess);
  k.setFailReads(kInteractionNotAllowed);
  EXPECT_EQ(k.copyData({"svc", {}}, nullptr), kInteractionNotAllowed);
  EXPECT_EQ(k.remove({"svc", {}}), kSuccess);  // only reads fail
  // Cleared so that the last refusal can come only from the lock.
  k.setFailReads(std::nullopt);
  k.setLocked(true);
  // The item was removed above, so an unlocked store would accept this add.
  EXPECT_EQ(k.add({"svc", "", "L"}, bytes("x")), kInteractionNotAllowed);
}

}  // namespace
}  // namespace veskar::keychain
