// The resolver file on a Debian layout where its folder is a filesystem of its own (as /etc and
// /run are apart): the original is kept beside the file, on that filesystem, and comes back
// byte for byte, a symlink as a symlink, also through a configurator made after a restart. Runs in
// a child with a private mount namespace, so the tmpfs mounts never reach the machine.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/net/dns_configurator.h"
#include "platform/testing/files.h"
#include "platform/testing/netns.h"
#include "platform/testing/temp_dir.h"

namespace veskar::net {
namespace {

namespace fs = std::filesystem;
using veskar::testing::read_text;

DnsSettings servers(const char* address) {
  return DnsSettings{{address}, {""}};
}

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Runs `body` in a child process with a private mount namespace in which `etc` is a tmpfs; the
// child's failures come back as its exit status and its lines on stderr.
int in_private_mounts(const fs::path& etc, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", etc.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      std::perror("private mount namespace");
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ResolverFileDnsNetnsTest, OriginalKeptBesideTheFileOnItsOwnFilesystem) {
  VESKAR_REQUIRE_NETNS();
  testing::TempDir dir;
  const fs::path etc = dir / "etc";
  fs::create_directories(etc);
  int failures = in_private_mounts(etc, [&] {
    int failed = 0;
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++failed;
      }
    };
    const fs::path file = etc / "resolv.conf";
    check(device_of(etc) != device_of(dir.path()), "the folder is a filesystem of its own");

    // A regular file: kept beside, on the same filesystem; a second set keeps the first original.
    std::ofstream(file) << "nameserver 192.0.2.53\n";
    auto dns = make_resolver_file_dns(file);
    check(dns->set(7, servers("10.64.0.1")).ok(), "set");
    check(dns->set(7, servers("10.64.0.9")).ok(), "set again");
    check(read_text(file).find("nameserver 10.64.0.9\n") != std::string::npos, "ours in place");
    check(read_text(resolver_file_backup(file)) == "nameserver 192.0.2.53\n", "backup");
    check(device_of(resolver_file_backup(file)) == device_of(file), "backup on the same fs");
    check(resolver_file_original(file) == resolver_file_backup(file), "original is the backup");
    // A configurator of a restarted service restores it.
    check(make_resolver_file_dns(file)->clear(7).ok(), "clear after a restart");
    check(read_text(file) == "nameserver 192.0.2.53\n", "original back");
    check(resolver_file_original(file) == file, "original is the file again");
    check(std::distance(fs::directory_iterator(etc), fs::directory_iterator()) == 1,
          "nothing left beside the file");

    // A symlink (resolvconf's layout) comes back as the same symlink.
    fs::remove(file);
    fs::create_symlink("../run/resolvconf/resolv.conf", file);
    check(dns->set(7, servers("10.64.0.1")).ok(), "set over a symlink");
    check(!fs::is_symlink(file), "ours is a file");
    check(dns->clear(7).ok(), "clear to the symlink");
    check(fs::is_symlink(file) && fs::read_symlink(file) == "../run/resolvconf/resolv.conf",
          "symlink back");

    // No file at all: none after clearing.
    fs::remove(file);
    check(dns->set(7, servers("10.64.0.1")).ok(), "set without an original");
    check(dns->clear(7).ok(), "clear without an original");
    check(!fs::exists(fs::symlink_status(file)), "no file after clearing");
    check(fs::is_empty(etc), "no marker left");
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace veskar::net
