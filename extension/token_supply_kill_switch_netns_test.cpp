// The token client under the kill switch, before any tunnel and with no tokens banked: it reaches
// an account service named by host, because its look-ups, like its connection, go out on marked
// sockets against the machine's resolvers. The unmarked row shows what the kill switch does to a
// look-up that is not marked.
//
//   client ns (kill switch on)                  service ns
//   token client, resolv.conf:                  lab account service 10.98.1.1:8443 (account.lab)
//     nameserver 10.98.1.1                      lab name server 10.98.1.1:53
//   veth 10.98.1.2/24 ------------------------- veth 10.98.1.1/24
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/recording_host.h"
#include "extension/token_supply.h"
#include "lab/account/account_service.h"
#include "lab/name_server.h"
#include "platform/net/kill_switch.h"
#include "platform/testing/netns.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/temp_dir.h"
#include "shared/system_keychain_secrets.h"

namespace veskar {
namespace {

using namespace std::chrono_literals;

// Marks stream sockets only: the connection may leave, an unmarked look-up may not.
bool mark_streams_only(int fd) {
  // Stays 0 if getsockopt fails. 0 is not SOCK_STREAM, so such a socket would be passed on
  // unmarked like a datagram one.
  int type = 0;
  socklen_t length = sizeof type;
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  // The return value tells the caller whether it may use the socket, so a datagram socket gets
  // true without a mark. It is still used for the look-up, and a failure then comes from the kill
  // switch and not from a refused protector.
  return type == SOCK_STREAM ? net::protect_socket(fd) : true;
}

// Both rows run the same steps with namespaces, servers, keychain and pool of their own, and
// differ in the protector and the expected outcome. No state from the marked row can help the
// unmarked one.
TEST(TokenSupplyKillSwitchNetns, AHostNamedAccountServiceIsReachedOnMarkedLookUps) {
  VESKAR_REQUIRE_NETNS();
  struct Row {
    const char* name;
    net::SocketProtector protect;
    TokenSupply::Outcome expected;
  } rows[] = {
      {"marked look-ups", &net::protect_socket, TokenSupply::Outcome::added(16)},
      {"unmarked look-ups", &mark_streams_only, TokenSupply::Outcome::transport()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    auto client_ns = testing::Netns::create("vkc");
    auto service_ns = testing::Netns::create("vks");
    testing::link_veth(*client_ns, "10.98.1.2/24", *service_ns, "10.98.1.1/24");

    std::unique_ptr<lab::AccountService> service;
    std::unique_ptr<lab::NameServer> names;
    // A socket belongs to the network namespace of the thread that opens it, so both servers are
    // started in here to listen on the service side of the veth pair.
    service_ns->enter([&] {
      lab::AccountServiceOptions options;
      options.listen_address = "10.98.1.1";
      // The profile URL names account.lab and host verification stays on, so the service's
      // certificate has to be valid for that name.
      options.dns_names = {"account.lab"};
      options.state_dir = dir / "account";
      auto started = lab::AccountService::start(options);
      ASSERT_TRUE(started.ok()) << started.error();
      service = std::move(started).value();
      auto server = lab::NameServer::start(*IpAddress::parse("10.98.1.1"),
                                           {{"account.lab", {*IpAddress::parse("10.98.1.1")}}});
      ASSERT_TRUE(server.ok()) << server.error();
      names = std::move(server).value();
    });
    // An ASSERT inside the lambda leaves just the lambda, so the test itself has to stop here if
    // either server failed to start.
    ASSERT_TRUE(service && names);
    std::ofstream(dir / "account-ca.pem") << service->ca_pem();
    std::ofstream(dir / "resolv.conf") << "nameserver 10.98.1.1\n";

    std::shared_ptr<TokenSupply> supply;
    testing::SerialExecutor queue;
    auto keychain = std::make_shared<keychain::MemoryKeychain>();
    std::unique_ptr<net::KillSwitch> killSwitch;
    client_ns->enter([&] {
      killSwitch = std::move(net::make_kill_switch()).value();
      // The switch is on before the token client exists, so no look-up or connection of the client
      // can slip out ahead of it.
      ASSERT_TRUE(killSwitch->enable({}).ok());
      TokenSupplySettings settings;
      settings.extraCaFile = (dir / "account-ca.pem").string();
      settings.protect = row.protect;
      settings.resolving.resolverFile = dir / "resolv.conf";
      // With one name server, one try and 500 ms, the blocked look-up of the unmarked row gives up
      // long before the 30 s wait below runs out.
      settings.resolving.timeout = 500ms;
      settings.resolving.tries = 1;
      supply = TokenSupply::create(
          queue.executor(),
          std::make_shared<TokenCache>(std::make_shared<MemoryTokenCacheBackend>()), keychain,
          settings);
    });
    ASSERT_TRUE(supply);
    const auto account = service->book().create_account();
    const auto [added, device] =
        service->book().add_device(account.number, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
    ASSERT_EQ(added, lab::AccountBook::AddDevice::added);
    const std::string credential = device.credential;
    // The credential has to be stored before the refill, which otherwise completes with
    // unavailable and sends nothing.
    SystemKeychainSecrets::write(
        *keychain,
        std::span(reinterpret_cast<const std::uint8_t*>(credential.data()), credential.size()),
        SystemKeychainSecrets::tokenCredentialService);

    const std::string keys = service->issuer_keys_json();
    const std::string url = "https://account.lab:" + std::to_string(service->port()) + "/";
    const ValueDictionary profile{{"apiBaseURL", url},
                                  {"issuerKeys", Bytes(keys.begin(), keys.end())}};
    auto pool = CoreController::create(std::make_shared<testing::RecordingHooks>(), true);
    std::optional<TokenSupply::Outcome> outcome;
    // refill belongs on the provider's queue, which the serial executor stands for. The new pool
    // holds no tokens, so the gate is open, and without the watchdog a stalled request is not
    // restarted.
    queue.post([&] { supply->refill(pool, profile, false, [&](auto o) { outcome = o; }); });
    ASSERT_TRUE(queue.wait_until([&] { return outcome.has_value(); }, 30s));
    EXPECT_EQ(*outcome, row.expected);
    // Ties the outcome to the look-up: the marked row must have got its address from this name
    // server, and the unmarked row must have failed before any query was answered.
    EXPECT_EQ(names->answered() > 0, row.expected == TokenSupply::Outcome::added(16));
    // The supply goes first, and its release waits for its worker, so no transfer is running when
    // the kill switch and the servers are taken down.
    supply.reset();
    client_ns->enter([&] { EXPECT_TRUE(killSwitch->disable().ok()); });
    names.reset();
    service.reset();
  }
}

}  // namespace
}  // namespace veskar
