// The install request's header: what the application writes reads back, the reader splits the
// header from the package whatever the feed holds, and anything but the three fields is refused.
#include "app/update_step/install_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/update_step/testing/step_fixture.h"

namespace veskar::update_step {
namespace {

using nlohmann::json;

TEST(InstallRequestTest, ReaderSplitsHeaderFromPackage) {
  // A feed with the characters a naive reader would stop at.
  const InstallRequest sent{"{\"keyId\":\"lab\",\n\"payload\":\"\\n\"}", 140, 5};
  const std::string header = install_request::header(sent);
  // The feed holds both a raw newline and a backslash followed by n. Both must be escaped in the
  // header, leaving its last character as the only newline.
  EXPECT_EQ(header.find('\n'), header.size() - 1);
  UniqueFd fd = testing::request_fd(header, Bytes{1, 2, 3, 4, 5});
  RequestReader reader(fd.get());
  auto got = reader.header();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, sent);
  // The five package bytes come back as three, then the two that are left although ten were asked
  // for, then an empty piece for the end of the input.
  EXPECT_EQ(reader.next(3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(reader.next(10), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_EQ(reader.next(10), std::vector<std::uint8_t>{});

  // Only the final newline is missing, so the JSON is complete and the refusal must come from the
  // reader, not the parser.
  UniqueFd cut = testing::request_fd(header.substr(0, header.size() - 1), {});
  EXPECT_FALSE(RequestReader(cut.get()).header().ok()) << "no end of header";
}

TEST(InstallRequestTest, TakesOnlyItsThreeFields) {
  // The cases go through text on purpose: these literals are signed in memory, and only parsing
  // the dumped line makes them the unsigned numbers parse_header() asks for.
  const json good = {{"build", 140}, {"feed", "{}"}, {"length", 70000}};
  // Adds the field or replaces it in a fresh copy of `good`, so each case differs from the
  // accepted request in one place.
  auto with = [&](const char* key, json value) {
    json j = good;
    j[key] = std::move(value);
    return j.dump();
  };
  auto without = [&](const char* key) {
    json j = good;
    j.erase(key);
    return j.dump();
  };
  // Among the rows, the feed of 1048577 bytes still fits in the header line's 8 MiB, so the feed's
  // own limit has to refuse it.
  const struct {
    const char* name;
    std::string line;
    bool taken;
  } cases[] = {
      {"the three fields", good.dump(), true},
      {"keys of the caller's", with("keys", {{"k9", "AAAA"}}), false},
      {"an installer of the caller's", with("installer", "/tmp/x"), false},
      {"no build", without("build"), false},
      {"no feed", without("feed"), false},
      {"no length", without("length"), false},
      {"negative build", with("build", -1), false},
      {"build as text", with("build", "140"), false},
      {"feed as an object", with("feed", json::object()), false},
      {"empty package", with("length", 0), false},
      {"package over the cap", with("length", install_request::kMaxPackageBytes + 1), false},
      {"feed over 1 MiB", with("feed", std::string((1 << 20) + 1, 'x')), false},
      {"a list", "[1,2,3]", false},
      {"not JSON", "{\"build\":", false},
  };
  for (const auto& c : cases) {
    auto got = install_request::parse_header(c.line);
    // The error is asked for only when there is one; a taken request prints an empty reason.
    EXPECT_EQ(got.ok(), c.taken) << c.name << ": " << (got.ok() ? "" : got.error());
  }
}

}  // namespace
}  // namespace veskar::update_step
