/*
 * Runs token batches end to end against an in-process issuer: a batch is created from the issuer's
 * key JSON, TestIssuer::respond answers its request body, and the answer, intact or altered, goes
 * into finalize_into. Success is judged by the controller's token count and by verifying the
 * tokens taken from it, failure by the exact reason text. The issuer is shared between tests, but
 * controllers and batches are made afresh, because a batch is spent by its first finalisation.
 */
#include "trust/token_batch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base64.h"
#include "trust/testing/test_issuer.h"
#include "trust/token_verify.h"

namespace veskar {
namespace {

using testing::TestIssuer;

// Hooks that ignore every notification. protect_socket is the one that must answer, and it reports
// success.
struct QuietHooks final : PlatformHooks {
  void set_network_settings(std::optional<NetworkSettings>) override {}
  void state_changed(CoreState, bool) override {}
  bool protect_socket(int) override { return true; }
  void log(LogLevel, std::string) override {}
};

std::shared_ptr<CoreController> make_controller() {
  return CoreController::create(std::make_shared<QuietHooks>(), false);
}

// Folds success and failure into one string, so a table or a race can compare outcomes directly.
// The count is dropped and has to be checked separately.
std::string reason(const Result<std::uint32_t, CoreError>& r) {
  return r.ok() ? "ok" : r.error().reason;
}

// Also checks the error kind on each failure, so the table below needs to list only reasons.
std::string create_reason(std::string json, std::uint32_t count) {
  auto r = TokenBatch::create(std::move(json), count);
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().kind, CoreError::Token);
  return r.error().reason;
}

// The issuer's answer with the i-th blind signature changed by `edit`.
std::string edited_answer(const std::string& answer, auto edit) {
  auto json = nlohmann::json::parse(answer);
  auto& sigs = json["blind_signatures"];
  // `edit` receives the whole signature array by reference and may change its length as well as
  // its entries.
  edit(sigs);
  return json.dump();
}

TEST(TokenBatch, SixteenTokensReachThePoolBehindThoseAlreadyThere) {
  const auto& issuer = TestIssuer::shared();
  auto controller = make_controller();
  // An earlier token makes the order visible: the batch must land behind it, not replace it or go
  // in front.
  controller->add_access_tokens({"older"});

  auto batch = TokenBatch::create(issuer.issuer_key_json(), 16).value();
  const auto request = batch->wire_request_json();
  EXPECT_EQ(nlohmann::json::parse(request)["blinded_messages"].size(), 16u);
  auto added = batch->finalize_into(*controller, issuer.respond(request).value());
  ASSERT_TRUE(added.ok()) << added.error().reason;
  EXPECT_EQ(*added, 16u);
  EXPECT_EQ(controller->access_token_count(), 17u);
  EXPECT_EQ(batch->wire_request_json(), request);  // unchanged by finalisation

  const auto verifier = TokenVerifier::create({issuer.issuer_key()}).value();
  // Asks for 16 of the 17 tokens. If the batch had been put in front of "older", that token would
  // be among those taken and its key id check would fail.
  auto taken = controller->take_access_tokens(16);  // newest first: the whole batch
  ASSERT_EQ(taken.size(), 16u);
  for (const auto& token : taken) {
    EXPECT_EQ(token.key_id, issuer.key_id());
    EXPECT_TRUE(verifier.verify(token.header_value.reveal()).ok());
  }
  EXPECT_EQ(controller->access_token_count(), 1u);  // "older" stays at the front
}

TEST(TokenBatch, AnswersThatFailAddNothingAndSpendTheBatch) {
  const auto& issuer = TestIssuer::shared();
  struct Case {
    const char* name;
    std::function<std::string(const std::string& good)> answer;
    const char* reason;
  };
  const Case cases[] = {
      {"corrupted signature",
       [](const std::string& good) {
         return edited_answer(good, [](auto& sigs) {
           auto raw = base64_decode(sigs[9].template get<std::string>()).value();
           // Flips a single bit and encodes again, so the entry is still proper Base64 and the
           // failure comes from the signature check. Index 9 lies mid-batch, so nine good tokens
           // are already finished and must be discarded too.
           raw[5] ^= 0x20;
           sigs[9] = base64_encode(raw);
         });
       },
       "signatures did not verify"},
      {"one too few",
       [](const std::string& good) {
         return edited_answer(good, [](auto& sigs) { sigs.erase(sigs.size() - 1); });
       },
       "signatures did not verify"},
      {"one too many",
       [](const std::string& good) {
         // Gives 17 signatures for 16 pending tokens. The count is compared before any signature
         // is looked at, so even a repeated valid one is refused.
         return edited_answer(good, [](auto& sigs) { sigs.push_back(sigs[0]); });
       },
       "signatures did not verify"},
      {"not json", [](const std::string&) { return std::string("<html>"); }, "response json"},
      {"missing key", [](const std::string&) { return std::string("{}"); }, "response json"},
  };
  for (const auto& c : cases) {
    auto controller = make_controller();
    auto batch = TokenBatch::create(issuer.issuer_key_json(), 16).value();
    const auto good = issuer.respond(batch->wire_request_json()).value();
    EXPECT_EQ(reason(batch->finalize_into(*controller, c.answer(good))), c.reason) << c.name;
    EXPECT_EQ(controller->access_token_count(), 0u) << c.name;
    // Offers the untouched answer after the bad one. It would have verified, so the refusal shows
    // that a failed first call spends the batch, even when the response was not JSON.
    EXPECT_EQ(reason(batch->finalize_into(*controller, good)), "batch already finalized") << c.name;
    EXPECT_EQ(controller->access_token_count(), 0u) << c.name;
  }
}

TEST(TokenBatch, FinalizesOnceEvenWhenRaced) {
  const auto& issuer = TestIssuer::shared();
  auto controller = make_controller();
  auto batch = TokenBatch::create(issuer.issuer_key_json(), 4).value();
  // The answer ends in a closing brace. The next statement cuts that brace off and appends another
  // member with a new one.
  const auto answer = issuer.respond(batch->wire_request_json()).value();
  // An extra key beside blind_signatures is accepted.
  const auto with_extra = answer.substr(0, answer.size() - 1) + R"(,"note":{"a":[1]}})";

  // Each thread writes its own result, and both are read only after the joins, so the test needs
  // no lock of its own. The 0u is just a starting value.
  Result<std::uint32_t, CoreError> a = 0u, b = 0u;
  std::thread first([&] { a = batch->finalize_into(*controller, with_extra); });
  std::thread second([&] { b = batch->finalize_into(*controller, with_extra); });
  first.join();
  second.join();
  // The booleans add up as integers: 1 means exactly one winner, whichever thread it was.
  EXPECT_EQ(a.ok() + b.ok(), 1);
  EXPECT_TRUE(reason(a) == "batch already finalized" || reason(b) == "batch already finalized");
  EXPECT_EQ(controller->access_token_count(), 4u);
}

TEST(TokenBatch, CreationChecksCountThenKeyJsonThenKey) {
  const auto& issuer = TestIssuer::shared();
  const auto key = issuer.issuer_key();
  // Both arguments are pasted in as raw JSON, so a caller supplies the quotes where it wants a
  // string. That lets the table pass 4102444800 as a number and, quoted, as a string.
  auto json_with = [&](const std::string& not_after, const std::string& token_class) {
    return R"({"class":)" + token_class + R"(,"key_id":")" + key.key_id + R"(","not_after":)" +
           not_after + R"(,"public_key":")" + key.public_key + "\"}";
  };
  const auto good_sorted = json_with("4102444800", "\"standard\"");
  auto upper = key;
  // Digits stay as they are, so the case relies on the id containing a letter. The record still
  // reads as valid JSON and fails only when compared with the id computed from the key.
  for (auto& ch : upper.key_id) ch = static_cast<char>(std::toupper(ch));
  const auto missing_not_after = R"({"class":"standard","key_id":")" + key.key_id +
                                 R"(","public_key":")" + key.public_key + "\"}";

  struct Case {
    const char* name;
    std::string json;
    std::uint32_t count;
    const char* reason;
  };
  // The first two rows pair a bad count with bad JSON, so the reason shows which check ran first.
  // Counts 1 and 100 are the accepted ends of the range, 0 and 101 the nearest refused values.
  const Case cases[] = {
      {"count 0 before json", "not json", 0, "count must be 1..=100"},
      {"count 101 before json", "not json", 101, "count must be 1..=100"},
      {"count 1", issuer.issuer_key_json(), 1, "ok"},
      {"count 100", issuer.issuer_key_json(), 100, "ok"},
      {"keys in sorted order", good_sorted, 1, "ok"},
      {"expired key is the host's concern", json_with("1", "\"standard\""), 1, "ok"},
      {"dedicated_ip", json_with("4102444800", "\"dedicated_ip\""), 1, "ok"},
      {"not_after missing", missing_not_after, 1, "issuer key json"},
      {"not_after as string", json_with("\"4102444800\"", "\"standard\""), 1, "issuer key json"},
      {"not_after 1.5", json_with("1.5", "\"standard\""), 1, "issuer key json"},
      {"unknown class", json_with("1", "\"premium\""), 1, "issuer key json"},
      {"upper-case key id", write_issuer_key(upper), 1, "issuer key"},
  };
  for (const auto& c : cases) EXPECT_EQ(create_reason(c.json, c.count), c.reason) << c.name;
}

}  // namespace
}  // namespace veskar
