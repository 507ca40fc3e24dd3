/*
 * Pins the exact text of a token request and the reader's decision on a table of answers. The
 * request test compares whole strings, so key order, spacing and escaping are all fixed. The
 * response test compares signatures only for accepted texts, since a refused one has no value to
 * look at.
 */
#include "trust/issue_tokens.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(IssueTokens, RequestIsCompactWithKeysInOrder) {
  IssueTokensRequest request{TokenClass::dedicated_ip, "0123456789abcdef", {"AAA=", "BBB="}};
  EXPECT_EQ(
      write_issue_tokens_request(request),
      R"({"class":"dedicated_ip","key_id":"0123456789abcdef","blinded_messages":["AAA=","BBB="]})");
  request.blinded_messages.clear();
  request.key_id = "q\"\\";
  EXPECT_EQ(write_issue_tokens_request(request),
            R"({"class":"dedicated_ip","key_id":"q\"\\","blinded_messages":[]})");
  // The byte 0xff cannot occur in UTF-8, so the strict writer throws and the caller gets nullopt.
  request.key_id = "\xff";
  EXPECT_FALSE(write_issue_tokens_request(request).has_value());
}

TEST(IssueTokens, ResponseReadStrictly) {
  struct Case {
    const char* json;
    std::vector<std::string> signatures;  // empty with ok=false: refused
    bool ok;
  };
  // In the third row the inner blind_signatures lies inside "extra", so its number and object are
  // skipped and only "x" from the outer key is returned.
  const Case cases[] = {
      {R"({"blind_signatures":["AA==","BB=="]})", {"AA==", "BB=="}, true},
      {" \t\r\n{\"blind_signatures\":[]} \n", {}, true},
      {R"({"extra":{"blind_signatures":[1,{"a":[null]}]},"blind_signatures":["x"],"n":-1.5e3})",
       {"x"},
       true},
      {R"({"blind_signatures":["x"],"blind_signatures":["x"]})", {}, false},  // duplicate
      {R"({"other":1})", {}, false},                                          // missing
      {R"({"blind_signatures":null})", {}, false},
      {R"({"blind_signatures":"x"})", {}, false},
      {R"({"blind_signatures":[1]})", {}, false},
      {R"({"blind_signatures":[["x"]]})", {}, false},
      {R"({"blind_signatures":[{"x":1}]})", {}, false},
      {R"({"blind_signatures":[]} x)", {}, false},  // trailing bytes
      {R"({"blind_signatures":[]}{})", {}, false},
      {R"([["x"]])", {}, false},  // object form only
      {R"("x")", {}, false},
      {R"({"blind_signatures":[],})", {}, false},
      {"\xEF\xBB\xBF{\"blind_signatures\":[]}", {}, false},
      {"{\"blind_signatures\":[\"\xff\"]}", {}, false},  // not UTF-8
      {"", {}, false},
      {"not json", {}, false},
  };
  for (const auto& c : cases) {
    auto got = read_issue_tokens_response(c.json);
    // The streamed JSON names the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(got.ok(), c.ok) << c.json;
    if (got.ok()) {
      EXPECT_EQ(got->blind_signatures, c.signatures) << c.json;
    }
  }
}

}  // namespace
}  // namespace veskar
