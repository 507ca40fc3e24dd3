// The per-token source cache: what it keeps, when it empties, and real programs on loopback
// whose executable is sealed, unsealed, exec'd into another or replaced while running.
#include "extension/flow_identities.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/flow/socket_owner_lookup.h"
#include "platform/flow/testing/flow_fixture.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"
#include "platform/unique_fd.h"

namespace veskar {
namespace {

using flow::FlowMetadata;
using flow::FlowOwner;

// Checks the cache in two ways. The first tests use a made-up package database and /proc folder
// from Fixture and watch size, which tells a stored answer from one that was not kept. The last
// test starts real shells through LoopbackProgram, looks up the owner of their loopback connection
// and compares the signer that identity reports. Each program speaks first and then blocks for a
// line, so the lookups happen while the process and its socket still exist. Tests that need a
// sealed folder are skipped where none can be made.
struct Fixture {
  // Members are built in this order and each takes from those above it, so the order must stay.
  veskar::testing::TempDir tmp;
  flow::testing::DpkgFixture dpkg{tmp / "dpkg"};
  flow::testing::ProcFixture proc{tmp / "proc"};
  flow::ProcessTable processes{proc.dir()};
  flow::PackageDatabase packages{dpkg.dir()};
  flow::CodeSigning signing{processes, packages};
};

// Only the pid and the identifier vary, so calls with the same identifier and different pids
// differ in the pid alone.
FlowMetadata of_process(pid_t pid, std::string identifier) {
  FlowMetadata m;
  m.owner = FlowOwner{.pid = pid,
                      .start_time = 1,
                      .exe_device = 1,
                      .exe_inode = 1,
                      .exe_path = "/usr/bin/" + identifier};
  // Moved last, because exe_path above is still built from it.
  m.signing_identifier = std::move(identifier);
  return m;
}

TEST(FlowIdentities, FlowsWithoutTokenAreNotRemembered) {
  Fixture f;
  FlowIdentities identities(f.signing);
  FlowMetadata m;
  m.signing_identifier = "curl";
  // The second round would show an entry left behind by the first.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(identities.identity(m), (FlowSource{"curl", FlowSigner::unverified(), std::nullopt}));
    EXPECT_EQ(identities.size(), 0u);
  }
  m.signing_identifier.reset();
  EXPECT_EQ(identities.identity(m), (FlowSource{"", FlowSigner::unverified(), std::nullopt}));
}

TEST(FlowIdentities, EmptiedWholesaleOnceFull) {
  Fixture f;
  FlowIdentities identities(f.signing);
  // Processes not in the (empty) /proc: each a distinct token with an unverified source.
  for (pid_t pid = 1; pid <= 1025; ++pid) (void)identities.identity(of_process(pid, "tool"));
  // One more than kCapacity: the call for pid 1025 finds 1024 entries, which is not over the
  // limit, and still stores.
  EXPECT_EQ(identities.size(), 1025u);
  EXPECT_EQ(identities.identity(of_process(7, "tool"))->signingIdentifier, "tool");
  EXPECT_EQ(identities.size(), 1025u) << "a known token adds nothing";
  (void)identities.identity(of_process(1026, "other"));
  // This miss finds 1025 entries, clears them all and leaves just its own.
  EXPECT_EQ(identities.size(), 1u);
}

TEST(FlowIdentities, RemembersSourcesNotMissingOnes) {
  Fixture f;
  flow::testing::SealedDir sealed;
  if (sealed.path().empty())
    GTEST_SKIP() << "needs root and a root-only /run for a sealed fixture folder";
  const auto tool = sealed.write("tool", "tool\n");
  f.dpkg.add({.name = "toolpkg", .files = {tool}});
  f.proc.add(50, 9, tool);
  // Linux ends the /proc exe link of a removed file with " (deleted)". This file really has that
  // ending in its name, and no source is expected for it.
  const auto lone = sealed.write("lone (deleted)", "lone\n");
  f.proc.add(51, 9, lone);
  FlowIdentities identities(f.signing);

  FlowMetadata running;
  running.owner = f.processes.owner(50);
  running.signing_identifier = "tool";
  const FlowSource sealed_source{"tool", FlowSigner::team("toolpkg"), tool.string()};
  EXPECT_EQ(identities.identity(running), sealed_source);
  // The first result stands for as long as the token is remembered.
  ::chmod(tool.c_str(), 0775);
  // The last test shows that a group-writable file gets no team, so an unchanged answer here must
  // come from the cache.
  EXPECT_EQ(identities.identity(running), sealed_source);

  FlowMetadata codeless;
  codeless.owner = f.processes.owner(51);
  codeless.signing_identifier = "lone";
  EXPECT_EQ(identities.identity(codeless), std::nullopt);
  // Only the source of pid 50 is stored; the missing one for pid 51 leaves no entry.
  EXPECT_EQ(identities.size(), 1u);
}

// A program on loopback: it connects, says "hi", then waits for a line; `then` runs after it.
class LoopbackProgram {
 public:
  // The listener must be ready before the child starts: port 0 lets the kernel choose, getsockname
  // reads the choice, and the script carries it. The constructor returns only after accept, so a
  // child that never connects would block it.
  LoopbackProgram(const std::filesystem::path& exe, const std::string& then) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_.get(), 1);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    destination_ = {*IpAddress::parse("127.0.0.1"), ntohs(address.sin_port)};
    // Bash opens /dev/tcp itself, so the socket belongs to the tested executable and not to a
    // helper. The && chain runs `then` only if the greeting was sent and a line came back.
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(destination_.port) +
                               " && printf hi >&3 && read -r x <&3 && " + then;
    const std::string program = exe.string();
    child_ = std::make_unique<veskar::testing::ChildProcess>([program, script] {
      ::execl(program.c_str(), program.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails.
      return 127;
    });
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    peer_ = UniqueFd(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&from), &from_length));
    std::uint16_t port = 0;
    source_ = {IpAddress::from_sockaddr(from, &port).value_or(IpAddress()), port};
    source_.port = port;
  }
  ~LoopbackProgram() {
    // Closing the connection first gives a child still blocked in read an end of file.
    peer_.reset();
    child_.reset();
  }

  // Waits for the program's "hi".
  bool greeted() {
    char hi[2];
    // MSG_WAITALL joins the two bytes if they arrive apart; a child that exits early gives fewer
    // than 2.
    return ::recv(peer_.get(), hi, sizeof hi, MSG_WAITALL) == 2;
  }
  // The newline completes the script's read; MSG_NOSIGNAL turns a vanished child into an error
  // instead of SIGPIPE.
  void answer() { (void)::send(peer_.get(), "\n", 1, MSG_NOSIGNAL); }
  FlowMetadata metadata(flow::FlowOwnerLookup& lookup) {
    return lookup.metadata(flow::FlowProtocol::Tcp, source_, destination_);
  }
  int wait() { return child_->wait(); }

 private:
  UniqueFd listener_;
  UniqueFd peer_;
  flow::FlowEndpoint source_;
  flow::FlowEndpoint destination_;
  std::unique_ptr<veskar::testing::ChildProcess> child_;
};

TEST(FlowIdentities, RealProgramsAreIdentifiedByTheImageTheyRun) {
  flow::testing::SealedDir sealed;
  if (sealed.path().empty())
    GTEST_SKIP() << "needs root and a root-only /run for a sealed fixture folder";
  const std::filesystem::path shell = std::filesystem::canonical("/bin/bash");
  const auto listed = sealed.copy(shell, "listed/sh");
  const auto writable = sealed.copy(shell, "listed/writable-sh");
  ::chmod(writable.c_str(), 0775);
  const auto unlisted = sealed.copy(shell, "unlisted/sh");
  veskar::testing::TempDir tmp;
  flow::testing::DpkgFixture dpkg(tmp / "dpkg");
  // The unlisted copy lies in the same sealed folder but belongs to no package, and the writable
  // one is listed, so each differs from the good copy in one respect.
  dpkg.add({.name = "fixture-shell", .files = {listed, writable}});

  flow::ProcessTable processes;
  flow::PackageDatabase packages(dpkg.dir());
  flow::CodeSigning signing(processes, packages);
  flow::SocketOwnerLookup lookup;
  FlowIdentities identities(signing);
  auto signer_of = [&](LoopbackProgram& program) {
    const FlowMetadata m = program.metadata(lookup);
    EXPECT_TRUE(m.owner);
    auto source = identities.identity(m);
    // A missing source becomes a team that no check expects, so the comparison fails without
    // reading an empty optional.
    return source ? source->signer : FlowSigner::team("<no source>");
  };

  {
    LoopbackProgram sealed_program(listed, "true");
    ASSERT_TRUE(sealed_program.greeted());
    EXPECT_EQ(signer_of(sealed_program), FlowSigner::team("fixture-shell"));
    sealed_program.answer();
    EXPECT_EQ(sealed_program.wait(), 0);
  }
  {
    LoopbackProgram group_writable(writable, "true");
    ASSERT_TRUE(group_writable.greeted());
    EXPECT_EQ(signer_of(group_writable), FlowSigner::unverified());
    group_writable.answer();
  }
  {
    // Same pid and socket, new image: exec of an unlisted copy is identified afresh.
    LoopbackProgram execs(listed,
                          "exec " + unlisted.string() + " -c 'printf hi >&3 && read -r x <&3'");
    ASSERT_TRUE(execs.greeted());
    const FlowMetadata before = execs.metadata(lookup);
    EXPECT_EQ(signer_of(execs), FlowSigner::team("fixture-shell"));
    execs.answer();
    // The second "hi" comes from the new shell over the inherited descriptor 3, which proves that
    // the exec has happened before the next lookup.
    ASSERT_TRUE(execs.greeted());
    const FlowMetadata after = execs.metadata(lookup);
    ASSERT_TRUE(before.owner && after.owner);
    EXPECT_EQ(after.owner->pid, before.owner->pid);
    EXPECT_NE(after.owner->exe_inode, before.owner->exe_inode);
    const auto source = identities.identity(after);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->signer, FlowSigner::unverified());
    EXPECT_EQ(source->executablePath, unlisted.string());
    execs.answer();
    EXPECT_EQ(execs.wait(), 0);
  }
  {
    // The running executable is replaced at its path by an identical file.
    const auto replaced = sealed.copy(shell, "listed/replaced-sh");
    dpkg.add({.name = "fixture-replaced", .files = {replaced}});
    LoopbackProgram program(replaced, "true");
    ASSERT_TRUE(program.greeted());
    const auto fresh = sealed.copy(shell, "listed/replaced-sh.new");
    // The rename puts a new inode at the path while the process goes on running the old one.
    // Contents and package listing match, so only the identity of the file can cost it the team.
    std::filesystem::rename(fresh, replaced);
    const FlowMetadata m = program.metadata(lookup);
    const auto source = identities.identity(m);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->signer, FlowSigner::unverified());
    EXPECT_EQ(source->executablePath, replaced.string());
    program.answer();
  }
}

}  // namespace
}  // namespace veskar
