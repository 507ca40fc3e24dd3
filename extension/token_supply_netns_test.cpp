// Tokens the token client fetched from the lab account service open the lab relay: the relay
// checks them against the same issuer's key, over MASQUE on HTTP/3.
//
//   client ns                                     relay ns
//   lab account service 127.0.0.1 (in process)
//   token client, veskar0 (core) ..tunnel....... rtun0 10.99.0.1/24
//   veth 10.98.1.2/24 -------------------------- veth 10.98.1.1/24 (relay, QUIC :443)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/testing/recording_host.h"
#include "extension/token_supply.h"
#include "lab/account/account_service.h"
#include "lab/client/lab_client.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "shared/system_keychain_secrets.h"
#include "transport/tls/client_config.h"

namespace veskar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using veskar::testing::read_text;
using veskar::testing::wait_for_file;

TEST(TokenSupplyNetns, TokensFromTheAccountServiceOpenTheLabRelayOverHttp3) {
  VESKAR_REQUIRE_NETNS();
  // The relay binary is found relative to the running test: two parent steps lead from
  // /build/extension/some_test to /build, and the result is /build/lab/veskar-lab-relay.
  const fs::path relay_bin =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lab" / "veskar-lab-relay";
  ASSERT_TRUE(fs::exists(relay_bin)) << relay_bin;
  testing::TempDir dir;

  auto client_ns = testing::Netns::create("vkc");
  auto relay_ns = testing::Netns::create("vkr");
  testing::link_veth(*client_ns, "10.98.1.2/24", *relay_ns, "10.98.1.1/24");
  ASSERT_EQ(relay_ns->run("ip tuntap add dev rtun0 mode tun && "
                          "ip addr add 10.99.0.1/24 dev rtun0 && ip link set rtun0 up"),
            0);

  // The account service and the token client's worker live in the client namespace.
  std::unique_ptr<lab::AccountService> service;
  std::shared_ptr<TokenSupply> supply;
  testing::SerialExecutor queue;
  auto keychain = std::make_shared<keychain::MemoryKeychain>();
  client_ns->enter([&] {
    lab::AccountServiceOptions options;
    options.state_dir = dir / "account";
    auto started = lab::AccountService::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    service = std::move(started).value();
    std::ofstream(dir / "account-ca.pem") << service->ca_pem();
    TokenSupplySettings settings;
    settings.extraCaFile = (dir / "account-ca.pem").string();
    supply = TokenSupply::create(
        queue.executor(), std::make_shared<TokenCache>(std::make_shared<MemoryTokenCacheBackend>()),
        keychain, settings);
  });
  // Repeats the check outside the lambda, since a failed ASSERT in there does not end the test.
  ASSERT_TRUE(service && supply);
  const auto account = service->book().create_account();
  const auto [added, device] =
      service->book().add_device(account.number, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
  ASSERT_EQ(added, lab::AccountBook::AddDevice::added);
  const std::string credential = device.credential;
  // Storing the credential after create is early enough, because it is read from the keychain when
  // a refill runs.
  SystemKeychainSecrets::write(
      *keychain,
      std::span(reinterpret_cast<const std::uint8_t*>(credential.data()), credential.size()),
      SystemKeychainSecrets::tokenCredentialService);

  // The relay trusts the account service's issuer, through the file the service writes.
  std::ofstream(dir / "keys.json") << service->issuer_keys_json();
  // The trailing & puts the relay in the background, so a result of 0 means just that the shell
  // launched it. Whether the relay came up shows in its ready file, and its output goes to
  // relay.log for the failure messages.
  ASSERT_EQ(relay_ns->run("exec " + relay_bin.string() +
                          " --h3 --listen 10.98.1.1:443 --name relay.lab --ca-out " +
                          (dir / "relay-ca.pem").string() + " --issuer-keys " +
                          (dir / "keys.json").string() + " --tun rtun0 --ready-file " +
                          (dir / "relay.ready").string() + " >" + (dir / "relay.log").string() +
                          " 2>&1 &"),
            0);
  ASSERT_TRUE(wait_for_file(dir / "relay.ready", 30s)) << read_text(dir / "relay.log");

  // One refill puts a batch into a core's pool.
  const std::string keys = service->issuer_keys_json();
  const ValueDictionary profile{{"apiBaseURL", service->base_url()},
                                {"issuerKeys", Bytes(keys.begin(), keys.end())}};
  auto pool = CoreController::create(std::make_shared<testing::RecordingHooks>(), false);
  std::optional<TokenSupply::Outcome> outcome;
  // Runs on the provider's queue as refill requires. With the watchdog armed, a request that has
  // sent nothing by stallAfter is started over once, still well within the 30 s wait.
  queue.post([&] { supply->refill(pool, profile, true, [&](auto o) { outcome = o; }); });
  ASSERT_TRUE(queue.wait_until([&] { return outcome.has_value(); }, 30s));
  ASSERT_EQ(*outcome, TokenSupply::Outcome::added(16));

  // Those tokens open the relay.
  lab::LabClientOptions options;
  // The name matches the relay's --name argument, while the address is given outright because
  // nothing in this test resolves relay.lab.
  options.endpoints = {RelayEndpoint{
      CoreTransport::masqueH3, "relay.lab", 443, std::nullopt, std::nullopt, {"10.98.1.1"}}};
  // UINT32_MAX asks for more than the pool can hold and so empties it. All 16 tokens of the batch
  // move to the lab client.
  for (auto& token : pool->take_access_tokens(UINT32_MAX))
    options.tokens.emplace_back(token.header_value.reveal());
  ASSERT_EQ(options.tokens.size(), 16u);
  // The relay has its own certificate authority, separate from the account service's. Its root
  // must be set before the client starts, and as the setting is shared by the process it is
  // cleared again at the end.
  tls::set_extra_roots({read_text(dir / "relay-ca.pem")});
  std::unique_ptr<lab::LabClient> client;
  CoreState state;
  client_ns->enter([&] {
    auto started = lab::LabClient::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    client = std::move(started).value();
    state = client->wait_settled(30s);
  });
  // Guards against a failed start inside the lambda, which would leave client null and state at
  // its default.
  ASSERT_TRUE(client);
  EXPECT_EQ(state.state, CoreState::Case::connected)
      << state.reason << read_text(dir / "relay.log");
  EXPECT_EQ(state.transport, CoreTransport::masqueH3);
  EXPECT_EQ(client_ns->run("ping -c 2 -W 5 10.99.0.1 >/dev/null"), 0);
  // The client is let go while the relay's root is still set, and the supply before the service
  // its worker talks to.
  client.reset();
  tls::set_extra_roots({});
  supply.reset();
  service.reset();
}

}  // namespace
}  // namespace veskar
