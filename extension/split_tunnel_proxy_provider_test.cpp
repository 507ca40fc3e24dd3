/*
 * Drives the split-tunnel provider through a fake host, without real flows. One test starts it
 * under configurations it has to refuse and checks the error, the log line and that nothing was
 * applied to the host. The other feeds it app messages and tells an accepted policy from a
 * rejected one by the log, because the reply is the same JSON either way.
 */
#include "extension/split_tunnel_proxy_provider.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "extension/testing/provider_fakes.h"
#include "platform/base64.h"
#include "platform/log.h"
#include "shared/split_tunnel_policy.h"

namespace veskar {
namespace {

class SplitTunnelProxyProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      logs_.push_back(r.message);
    });
  }
  // The sink captures this fixture by pointer, so it has to be taken out before logs_ and mutex_
  // are destroyed.
  void TearDown() override { log::set_sink({}); }
  // Returns a copy made under the lock, so a test can inspect it while the sink goes on appending.
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }

  std::mutex mutex_;
  std::vector<std::string> logs_;
  testing::FakeHost host_;
};

SplitTunnelPolicy policy(SplitTunnelStrategy strategy) {
  return {SplitTunnelMode::exceptSelected, strategy, {{"curl", std::nullopt, "/usr/bin/curl"}}};
}

TEST_F(SplitTunnelProxyProviderTest, StartWithoutAUsablePolicyFailsWithCodeOne) {
  // This one encodes properly; its strategy alone makes it unusable here, so it separates a
  // refused strategy from a malformed entry.
  auto binding = policy(SplitTunnelStrategy::tunnelViaBinding).encoded();
  auto good = policy(SplitTunnelStrategy::bypassViaPhysical).encoded();
  struct Row {
    const char* name;
    std::optional<Value> entry;  // none: no protocol configuration at all
  } rows[] = {
      {"no configuration", std::nullopt},
      {"no entry", Value(std::string("unrelated"))},
      {"entry as a string", Value(std::string(good.begin(), good.end()))},
      {"tunnelViaBinding", Value(binding)},
  };
  for (const auto& row : rows) {
    // Clears what the previous row configured, so the row without an entry really has no protocol
    // configuration.
    host_.profileValue = {};
    if (row.entry) {
      ne::TunnelProtocol protocol;
      // The "no entry" row files its value under another key, leaving a configuration that exists
      // but lacks the policy key. The string row has the right key and bytes but the wrong value
      // type.
      std::string key =
          std::string(row.name) == "no entry" ? "other" : SplitTunnelPolicy::configurationKey;
      protocol.providerConfiguration[key] = *row.entry;
      host_.profileValue.protocolConfiguration = protocol;
    }
    auto provider = extension::make_split_tunnel_proxy_provider(host_, {});
    std::promise<std::optional<ne::Error>> result;
    provider->startTunnel(std::nullopt, [&](auto e) { result.set_value(e); });
    EXPECT_EQ(result.get_future().get(), (ne::Error{"com.veskar.split-tunnel", 1, {}})) << row.name;
    EXPECT_EQ(logs().back(), "split: no usable policy in the configuration") << row.name;
    EXPECT_TRUE(host_.applied.empty()) << row.name;
  }
}

TEST_F(SplitTunnelProxyProviderTest, EveryMessageGetsAReplyAndOnlyAUsablePolicyReplacesIt) {
  auto provider = extension::make_split_tunnel_proxy_provider(host_, {});
  // Blocks until the reply handler has run, then parses the bytes as JSON, so each message sent
  // this way must produce a present, well-formed reply.
  auto send = [&](const std::string& text) {
    std::promise<std::optional<Bytes>> reply;
    provider->handleAppMessage(Bytes(text.begin(), text.end()),
                               [&](std::optional<Bytes> b) { reply.set_value(b); });
    auto bytes = reply.get_future().get();
    return nlohmann::json::parse(bytes->begin(), bytes->end());
  };
  const std::string good = base64_encode(policy(SplitTunnelStrategy::bypassViaPhysical).encoded());
  const std::string binding =
      base64_encode(policy(SplitTunnelStrategy::tunnelViaBinding).encoded());
  struct Row {
    std::string message;
    bool replaces;
  } rows[] = {
      {"[1,2]", false},
      {"not json", false},
      {R"({"policy":5})", false},
      {R"({"policy":"@@@"})", false},
      {R"({"policy":")" + good + "\\n\"}", false},  // no line breaks tolerated
      {R"({"policy":")" + binding + "\"}", false},
      {R"({"policy":")" + good + R"(","other":true})", true},
  };
  for (const auto& row : rows) {
    // The line count is taken first because the text alone proves nothing: an earlier replacement
    // could have left the same last line.
    auto before = logs().size();
    auto reply = send(row.message);
    EXPECT_EQ(reply, nlohmann::json::parse(R"({"relaying":0,"decisions":{}})")) << row.message;
    auto after = logs();
    bool replaced =
        after.size() > before && after.back() == "split: policy replaced, closed 0 relayed flows";
    EXPECT_EQ(replaced, row.replaces) << row.message;
  }
  // Without a reply handler the message is still applied.
  std::string text = R"({"policy":")" + good + "\"}";
  provider->handleAppMessage(Bytes(text.begin(), text.end()), nullptr);
  // The null handler leaves nothing to wait on, so a message with a reply follows, and send blocks
  // until that one is answered.
  send("{}");
  EXPECT_EQ(logs().back(), "split: policy replaced, closed 0 relayed flows");
}

}  // namespace
}  // namespace veskar
