/*
 * Checks the token header codec and the pool built on it. The codec tests send tokens through
 * encode_header and decode_header, then feed hand-written JSON to the decoder to pin the exact
 * error for each kind of refusal. The pool tests push real headers mixed with junk and follow
 * which end each call removes from. They also check that pushed strings are wiped, which relies on
 * the caller's vector still owning its buffers.
 */
#include "core/token_pool.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

namespace veskar {
namespace {

// Only the key id and the signature vary, so tests tell tokens apart by key id and set the JSON
// length through the signature.
AccessToken sample_token(std::string key_id = "0123456789abcdef", std::string signature = "c2ln") {
  return AccessToken{TokenClass::standard, std::move(key_id),
                     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                     "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=", std::move(signature)};
}

std::string header_of(const AccessToken& token) {
  return auth::encode_header(token).value();
}

// Bypasses write_access_token, so malformed or unusual JSON can reach decode_header inside valid
// Base64url.
std::string header_of_json(const std::string& json) {
  return base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

TEST(TokenHeader, RoundTripsEveryField) {
  for (TokenClass c : {TokenClass::standard, TokenClass::dedicated_ip}) {
    // The quotes, backslash, control character and non-ASCII letter must survive JSON escaping and
    // come back unchanged.
    AccessToken token = sample_token("fedcba9876543210", "with \"quote\", \\ and \x01 and é/");
    token.class_ = c;
    auto header = auth::encode_header(token);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->find_first_of("+/="), std::string::npos);
    auto back = auth::decode_header(*header);
    ASSERT_TRUE(back.ok()) << back.error().reason;
    EXPECT_EQ(*back, token);
  }
  // Compares the exact text, which fixes the key order and the absence of white space; a round
  // trip alone would not notice a change in either.
  EXPECT_EQ(
      write_access_token(sample_token()),
      R"({"class":"standard","key_id":"0123456789abcdef","nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","msg_randomizer":"HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=","signature":"c2ln"})");
}

TEST(TokenHeader, LengthLimitIsCheckedBeforeDecoding) {
  // A signature long enough that the header is exactly 4096 bytes (3072 bytes of JSON).
  const std::size_t base = write_access_token(sample_token("0123456789abcdef", "")).size();
  std::string at_limit = header_of(sample_token("0123456789abcdef", std::string(3072 - base, 'A')));
  ASSERT_EQ(at_limit.size(), auth::kMaxHeaderLength);
  EXPECT_TRUE(auth::decode_header(at_limit).ok());

  // 4097 characters is also an impossible Base64url length (4n+1), which would give "token
  // header". Getting the length error instead proves which check runs first.
  auto too_long = auth::decode_header(at_limit + "A");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), TokenError::invalid("token header length"));
}

TEST(TokenHeader, RefusalsTable) {
  const std::string good = header_of(sample_token());
  // Every member except the class, so a case can put its own class value or an extra key around
  // it.
  const std::string fields = R"("key_id":"k","nonce":"n","msg_randomizer":"m","signature":"s")";
  struct Case {
    const char* name;
    std::string header;
    const char* reason;  // nullptr: decodes
  };
  // The cases run from accepted input, through text that is not valid Base64url, to decodable text
  // whose JSON is refused. The 4n+1 case cuts a good header: 250 characters would become (62 - 1)
  // * 4 + 1 = 245, leaving one character that cannot make a byte.
  const Case cases[] = {
      {"valid", good, nullptr},
      {"extra key", header_of_json(R"({"class":"standard",)" + fields + R"(,"x":[1,{}]})"),
       nullptr},
      {"keys in another order",
       header_of_json(
           R"({"signature":"s","nonce":"n","msg_randomizer":"m","key_id":"k","class":"dedicated_ip"})"),
       nullptr},
      {"trailing white space", header_of_json(R"({"class":"standard",)" + fields + "}\n "),
       nullptr},
      {"padding", header_of_json(R"({"class":"standard",)" + fields + "}") + "=", "token header"},
      {"standard alphabet", "+/" + good, "token header"},
      {"length 4n+1", good.substr(0, (good.size() / 4 - 1) * 4 + 1), "token header"},
      {"missing msg_randomizer",
       header_of_json(R"({"class":"standard","key_id":"k","nonce":"n","signature":"s"})"),
       "token json"},
      {"repeated nonce", header_of_json(R"({"class":"standard","nonce":"x",)" + fields + "}"),
       "token json"},
      {"unknown class", header_of_json(R"({"class":"premium",)" + fields + "}"), "token json"},
      {"class object form", header_of_json(R"({"class":{"standard":null},)" + fields + "}"),
       "token json"},
      {"text after the object", header_of_json(R"({"class":"standard",)" + fields + "}x"),
       "token json"},
      {"array form", header_of_json(R"(["standard","k","n","m","s"])"), "token json"},
      {"non-string nonce",
       header_of_json(
           R"({"class":"standard","key_id":"k","nonce":1,"msg_randomizer":"m","signature":"s"})"),
       "token json"},
      {"invalid UTF-8",
       header_of_json("{\"class\":\"standard\",\"key_id\":\"\xff\",\"nonce\":\"n\",\"msg_"
                      "randomizer\":\"m\",\"signature\":\"s\"}"),
       "token json"},
  };
  for (const auto& c : cases) {
    auto got = auth::decode_header(c.header);
    if (c.reason == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      // Must be an ASSERT, because error() is read next. It ends the test at the first case that
      // wrongly decodes, while the EXPECT checks let the loop go on.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), TokenError::invalid(c.reason)) << c.name;
    }
  }
}

TEST(TokenPool, AddTrimsDropsEmptyAndWipesTheGivenStrings) {
  TokenPool pool;
  // Covers ASCII white space, an empty string, a blank one and Unicode spaces around a letter;
  // three of the five survive trimming.
  std::vector<std::string> given = {" A \n", "", "  ", "B", "\u00a0C\u2028"};
  std::vector<std::pair<const char*, std::size_t>> buffers;
  // Pointer and capacity are noted before the push, since the strings are empty afterwards. The
  // pointers stay usable only while `given` is neither resized nor reassigned.
  for (auto& s : given) buffers.emplace_back(s.data(), s.capacity());
  pool.push_access_tokens(given);
  EXPECT_EQ(pool.count(), 3u);
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_TRUE(given[i].empty());
    // The strings still own their buffers: every byte of them must now be zero.
    for (std::size_t j = 0; j < buffers[i].second; ++j) ASSERT_EQ(buffers[i].first[j], 0) << i;
  }
  EXPECT_EQ(pool.take_front()->reveal(), "A");
  EXPECT_EQ(pool.take_front()->reveal(), "B");
  EXPECT_EQ(pool.take_front()->reveal(), "C");
  EXPECT_FALSE(pool.take_front().has_value());
}

TEST(TokenPool, TakeIsNewestFirstAndDropsUndecodableEntries) {
  const std::string t1 = header_of(sample_token("1111111111111111"));
  const std::string t2 = header_of(sample_token("2222222222222222"));
  TokenPool pool;
  // The vector gets copies, so t1 and t2 remain intact for the comparisons after the push wipes
  // its strings.
  std::vector<std::string> add = {t1, "not-a-token", t2};
  pool.push_access_tokens(add);
  EXPECT_EQ(pool.count(), 3u);  // undecodable entries count too

  // A max of 0 stops the loop before anything is removed, so even undecodable entries stay.
  EXPECT_TRUE(pool.take_stored_tokens(0).empty());
  EXPECT_EQ(pool.count(), 3u);

  // From the back, t2 is taken, "not-a-token" is dropped and t1 is taken: two results, but three
  // entries gone.
  auto taken = pool.take_stored_tokens(2);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].header_value.reveal(), t2);
  EXPECT_EQ(taken[0].key_id, "2222222222222222");
  EXPECT_EQ(taken[1].header_value.reveal(), t1);
  EXPECT_EQ(taken[1].key_id, "1111111111111111");
  EXPECT_EQ(pool.count(), 0u);

  // The repeated t1 shows that the pool keeps duplicates, and the max of 5 that asking for more
  // than it holds returns what is there.
  std::vector<std::string> three = {t1, t2, t1};
  pool.push_access_tokens(three);
  EXPECT_EQ(pool.take_stored_tokens(5).size(), 3u);
  EXPECT_EQ(pool.count(), 0u);
}

TEST(TokenPool, FrontIsSpentUntestedWhileTheHostTakesTheNewest) {
  const std::string t1 = header_of(sample_token("1111111111111111"));
  const std::string t2 = header_of(sample_token("2222222222222222"));
  TokenPool pool;
  std::vector<std::string> add = {"garbage", t1, t2};
  pool.push_access_tokens(add);
  // The front is handed out without decoding, so junk comes back as it was pushed, where
  // take_stored_tokens would have dropped it.
  EXPECT_EQ(pool.take_front()->reveal(), "garbage");
  EXPECT_EQ(pool.take_front()->reveal(), t1);
  // Two entries were spent from the front, so t2 is the only one left to take from the back.
  auto taken = pool.take_stored_tokens(1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].header_value.reveal(), t2);
}

}  // namespace
}  // namespace veskar
