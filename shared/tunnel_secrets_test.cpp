/*
 * Exercises the secrets hand-over in three stages: the JSON forms of update and receipt, the plan
 * that turns an update and the stored values into changes, and the outbox that tracks delivery.
 * The JSON tests encode, decode and compare, then feed malformed input that must yield nothing.
 * The plan test is a table. The outbox test walks each object through a sequence of calls, so the
 * order of its steps matters and later expectations build on earlier ones.
 */
#include "shared/tunnel_secrets.h"

#include <gtest/gtest.h>

#include "shared/tunnel_secrets_outbox.h"
#include "shared/tunnel_secrets_policy.h"

namespace veskar {
namespace {

SecretBytes secret(std::string_view s) {
  return SecretBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
}
// The span only views the text, which must outlive its use. A temporary such as r.encode() lasts
// until the end of the full expression, long enough for a decode call.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TunnelSecretsUpdate, JsonForm) {
  TunnelSecretsUpdate u{9, secret("device"), secret("cred"), false};
  auto encoded = u.encoded();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(TunnelSecretsUpdate::decode(*encoded), u);

  // An explicit null secret reads as absent and does not spoil the rest of the update.
  auto nullDevice = TunnelSecretsUpdate::decode(
      bytes(R"({"generation":1,"wgDevice":null,"tokenCredential":"Y3JlZA==","dropTokens":true})"));
  ASSERT_TRUE(nullDevice);
  EXPECT_FALSE(nullDevice->wgDevice);
  EXPECT_EQ(nullDevice->tokenCredential, secret("cred"));

  // In turn: dropTokens missing, generation missing, invalid Base64, a secret of the wrong type,
  // and a negative generation. Each one rejects the whole update.
  for (const char* bad : {R"({"generation":1})", R"({"dropTokens":true})",
                          R"({"generation":1,"dropTokens":true,"wgDevice":"%%"})",
                          R"({"generation":1,"dropTokens":true,"wgDevice":5})",
                          R"({"generation":-1,"dropTokens":true})"}) {
    EXPECT_FALSE(TunnelSecretsUpdate::decode(bytes(bad))) << bad;
  }
}

TEST(TunnelSecretsUpdate, StartOptions) {
  TunnelSecretsUpdate u{3, std::nullopt, secret("cred"), true};
  auto encoded = *u.encoded();
  EXPECT_EQ(TunnelSecretsUpdate::from(ValueDictionary{{"veskar.secrets", Value(encoded)}}), u);
  // The same JSON as a string instead of bytes carries no update.
  std::string text(encoded.begin(), encoded.end());
  EXPECT_FALSE(TunnelSecretsUpdate::from(ValueDictionary{{"veskar.secrets", Value(text)}}));
  EXPECT_FALSE(TunnelSecretsUpdate::from(std::nullopt));
  EXPECT_FALSE(TunnelSecretsUpdate::from(ValueDictionary{}));
  // The entry has the right type here, but a lone brace does not parse as JSON.
  EXPECT_FALSE(TunnelSecretsUpdate::from(ValueDictionary{{"veskar.secrets", Value(Bytes{'{'})}}));
}

TEST(TunnelSecretsUpdate, DescriptionNeverHoldsSecrets) {
  TunnelSecretsUpdate u{12, secret("PRIVATE"), std::nullopt, true};
  EXPECT_EQ(u.description(),
            "TunnelSecretsUpdate(generation: 12, wgDevice: present, tokenCredential: none, "
            "dropTokens: true)");
  // A pending drop does not matter to isClear, which looks at the two secrets alone.
  EXPECT_TRUE((TunnelSecretsUpdate{1, std::nullopt, std::nullopt, true}).isClear());
}

TEST(TunnelSecretsReceipt, JsonForm) {
  TunnelSecretsReceipt r{5, true};
  EXPECT_EQ(TunnelSecretsReceipt::decode(bytes(r.encode())), r);
  EXPECT_FALSE(TunnelSecretsReceipt::decode(bytes(R"({"generation":5})")));
}

TEST(TunnelSecretsPolicy, PlanTable) {
  using TunnelSecretsPolicy::Change;
  // The flag inside the update is the request, and drop is the decision. In the "clear" row the
  // credential is absent on both sides and no drop is asked, so true comes from isClear alone.
  // "new device only" keeps the tokens because the credential is unchanged.
  struct Row {
    const char* name;
    std::optional<SecretBytes> storedWg, storedCred;
    TunnelSecretsUpdate update;
    Change wg, cred;
    bool drop, end;
  } rows[] = {
      {"clear",
       secret("w"),
       std::nullopt,
       {1, std::nullopt, std::nullopt, false},
       Change::delete_(),
       Change::keep(),
       true,
       true},
      {"same",
       secret("w"),
       secret("c"),
       {1, secret("w"), secret("c"), false},
       Change::keep(),
       Change::keep(),
       false,
       false},
      {"same, drop asked",
       secret("w"),
       secret("c"),
       {1, secret("w"), secret("c"), true},
       Change::keep(),
       Change::keep(),
       true,
       false},
      {"new device only",
       secret("w"),
       secret("c"),
       {1, secret("w2"), secret("c"), false},
       Change::write(secret("w2")),
       Change::keep(),
       false,
       false},
      {"credential added",
       secret("w"),
       std::nullopt,
       {1, secret("w"), secret("c"), false},
       Change::keep(),
       Change::write(secret("c")),
       true,
       false},
      {"credential removed",
       secret("w"),
       secret("c"),
       {1, secret("w"), std::nullopt, false},
       Change::keep(),
       Change::delete_(),
       true,
       false},
  };
  for (const auto& row : rows) {
    auto plan = TunnelSecretsPolicy::plan(row.storedWg, row.storedCred, row.update);
    // The outer parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(plan, (TunnelSecretsPolicy::Plan{row.wg, row.cred, row.drop, row.end})) << row.name;
  }
}

TEST(TunnelSecretsOutbox, DeliveryRules) {
  using Route = TunnelSecretsOutbox::Route;
  // Starts with generation 1 and delivered 0, so one delivery is pending before any change.
  TunnelSecretsOutbox fresh(false);
  EXPECT_TRUE(fresh.needsDelivery());
  auto clear = fresh.update(std::nullopt, std::nullopt);
  EXPECT_EQ(fresh.route(true, true, true), Route::notOurs);  // wins over a running session
  fresh.skipClear(clear);
  EXPECT_FALSE(fresh.needsDelivery());
  // Skipping the clear raised delivered to 1, equal to generation, and that check comes before all
  // the others in route.
  EXPECT_EQ(fresh.route(false, true, true), Route::none);

  TunnelSecretsOutbox box(false);
  box.changed(true);
  // Generation goes from 1 to 3 over the two calls, and the false here does not cancel the drop
  // asked for by the first.
  box.changed(false);
  EXPECT_EQ(box.generation, 3u);
  EXPECT_TRUE(box.dropTokens);
  // Stands for an update sent between the two changes: its receipt raises delivered to 2 while
  // generation is already 3.
  TunnelSecretsUpdate older{2, secret("w"), secret("c"), true};
  box.didDeliver(older, {2, true});
  EXPECT_EQ(box.delivered, 2u);
  EXPECT_TRUE(box.dropTokens);  // an older receipt keeps the drop pending
  EXPECT_TRUE(box.needsDelivery());
  EXPECT_TRUE(box.heldByExtension);

  auto current = box.update(secret("w"), secret("c"));
  box.didDeliver(current, {3, false});  // not stored: nothing changes
  EXPECT_EQ(box.delivered, 2u);
  // The same update now succeeds: the receipt's 3 reaches generation, which also ends the drop
  // request.
  box.didDeliver(current, {3, true});
  EXPECT_EQ(box.delivered, 3u);
  EXPECT_FALSE(box.dropTokens);

  // One delivery is pending and the extension holds secrets, so neither early exit of route
  // applies and the session and profile flags decide. With no session, only a clear with a profile
  // gets clearStart.
  TunnelSecretsOutbox held(true);
  EXPECT_EQ(held.route(false, true, false), Route::message);
  EXPECT_EQ(held.route(true, false, true), Route::clearStart);
  EXPECT_EQ(held.route(true, false, false), Route::nextStart);
  EXPECT_EQ(held.route(false, false, true), Route::nextStart);

  EXPECT_FALSE(held.update(TunnelSecretRead::unreadable(), TunnelSecretRead::absent()));
  auto read = held.update(TunnelSecretRead::found(secret("w")), TunnelSecretRead::absent());
  ASSERT_TRUE(read);
  // The generation and the drop flag come from the outbox, the secrets from the reads.
  EXPECT_EQ(*read, (TunnelSecretsUpdate{1, secret("w"), std::nullopt, false}));
}

}  // namespace
}  // namespace veskar
