// End to end in network namespaces: the tunnel core, hosted by the lab client on a real TUN
// device, connects over masque_h2 through the lab relay (its own process, forwarding to a TUN in
// the relay namespace); ping and iperf3 from the client namespace reach the server namespace.
//
//   client ns                  relay ns                          server ns
//   veskar0 (core) ..tunnel..  rtun0 10.99.0.1/24
//   veth 10.98.1.2/24 ------- veth 10.98.1.1/24 (relay :443)
//                              veth 10.98.2.1/24 -------------- veth 10.98.2.2/24 (ping, iperf3)
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lab/client/lab_client.h"
#include "lab/tokens.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/wait.h"
#include "transport/tls/client_config.h"

namespace veskar::lab {
namespace {

namespace fs = std::filesystem;

using veskar::testing::read_text;
using veskar::testing::wait_for_file;

TEST(LabClientNetns, ControllerConnectsOverMasqueH2AndCarriesTraffic) {
  VESKAR_REQUIRE_NETNS();
  if (veskar::testing::run_host("command -v iperf3 >/dev/null") != 0) GTEST_SKIP() << "no iperf3";
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_TRUE(fs::exists(bin / "veskar-lab-relay"));

  const fs::path dir = fs::temp_directory_path() / veskar::testing::unique_name("vkdir");
  fs::create_directories(dir);
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() { fs::remove_all(p); }
  } remove_dir{dir};

  // Tokens from a lab issuer; the relay gets its public key.
  const auto& issuer = veskar::testing::TestIssuer::shared();
  auto tokens = mint_tokens(issuer, 4);
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  std::ofstream(dir / "keys.json") << "[" << issuer.issuer_key_json() << "]";

  auto client_ns = veskar::testing::Netns::create("vkc");
  auto relay_ns = veskar::testing::Netns::create("vkr");
  auto server_ns = veskar::testing::Netns::create("vks");
  veskar::testing::link_veth(*client_ns, "10.98.1.2/24", *relay_ns, "10.98.1.1/24");
  veskar::testing::link_veth(*relay_ns, "10.98.2.1/24", *server_ns, "10.98.2.2/24");
  ASSERT_EQ(relay_ns->run("sysctl -qw net.ipv4.ip_forward=1 && "
                          "sysctl -qw net.ipv4.conf.all.rp_filter=0 && "
                          "ip tuntap add dev rtun0 mode tun && "
                          "ip addr add 10.99.0.1/24 dev rtun0 && ip link set rtun0 up"),
            0);
  ASSERT_EQ(server_ns->run("ip route add 10.99.0.0/24 via 10.98.2.1"), 0);

  const std::string relay_cmd =
      "exec " + (bin / "veskar-lab-relay").string() +
      " --listen 10.98.1.1:443 --name relay.lab --ca-out " + (dir / "ca.pem").string() +
      " --issuer-keys " + (dir / "keys.json").string() + " --tun rtun0 --ready-file " +
      (dir / "relay.ready").string() + " >" + (dir / "relay.log").string() + " 2>&1 &";
  ASSERT_EQ(relay_ns->run(relay_cmd), 0);
  ASSERT_TRUE(wait_for_file(dir / "relay.ready", std::chrono::seconds(30)))
      << read_text(dir / "relay.log");
  ASSERT_EQ(server_ns->run("iperf3 -s -1 -B 10.98.2.2 >/dev/null 2>&1 &"), 0);

  tls::set_extra_roots({read_text(dir / "ca.pem")});
  LabClientOptions options;
  options.endpoints = {RelayEndpoint{
      CoreTransport::masqueH2, "relay.lab", 443, std::nullopt, std::nullopt, {"10.98.1.1"}}};
  for (const auto& t : *tokens) options.tokens.emplace_back(t.reveal());

  std::unique_ptr<LabClient> client;
  CoreState state;
  // The client's TUN, sockets and core thread all belong to the client namespace.
  client_ns->enter([&] {
    auto started = LabClient::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    client = std::move(started).value();
    state = client->wait_settled(std::chrono::seconds(30));
  });
  ASSERT_TRUE(client);
  ASSERT_EQ(state.state, CoreState::Case::connected)
      << state.reason << read_text(dir / "relay.log");
  EXPECT_EQ(state.transport, CoreTransport::masqueH2);
  auto settings = client->settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->ipv4_addresses, std::vector<std::string>{"10.99.0.2/32"});
  EXPECT_EQ(settings->tunnel_remote_address, "10.98.1.1");

  EXPECT_EQ(client_ns->run("ping -c 3 -W 5 10.98.2.2 >/dev/null"), 0);
  const std::string iperf = client_ns->output("iperf3 -c 10.98.2.2 -t 2 -f m 2>&1");
  EXPECT_NE(iperf.find("receiver"), std::string::npos) << iperf;
  EXPECT_GT(client->stats().tx_packets, 100u);

  client.reset();
  tls::set_extra_roots({});
}

}  // namespace
}  // namespace veskar::lab
