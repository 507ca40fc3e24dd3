// Resolvers through the resolver file, for machines without systemd-resolved: the original is
// moved aside by a hard link (a symlink stays a symlink), ours renamed into place, and the
// original renamed back on clear. Each step is atomic, and the backup outlives a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/net/dns_configurator.h"
#include "platform/unique_fd.h"

namespace veskar::net {

std::string resolver_file_text(const DnsSettings& dns) {
  std::string text =
      "# Written by veskar-tunneld; the original comes back when the tunnel's settings are "
      "removed.\n";
  for (const auto& server : dns.servers) {
    // Only literals: anything else would be a line the resolver cannot use, or a line injected.
    if (auto address = IpAddress::parse(server))
      text += "nameserver " + address->to_string() + "\n";
  }
  return text;
}

namespace {

namespace fs = std::filesystem;

// Marks a backup that stands for "there was no file".
constexpr const char* kAbsentSuffix = ".absent";

class ResolverFileDns : public DnsConfigurator {
 public:
  ResolverFileDns(fs::path file, fs::path backup)
      : file_(std::move(file)), backup_(std::move(backup)) {}

  Result<void, NetError> set(unsigned, const DnsSettings& dns) override {
    std::error_code ec;
    fs::create_directories(backup_.parent_path(), ec);
    // Keep the first original: a second set() must not take our own file for it.
    if (!exists(backup_) && !exists(absent_marker())) {
      if (::linkat(AT_FDCWD, file_.c_str(), AT_FDCWD, backup_.c_str(), 0) != 0) {
        if (errno != ENOENT) return err(net_error(domain::kDns, errno, "keep " + file_.string()));
        UniqueFd marker(::open(absent_marker().c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!marker) return err(net_error(domain::kDns, errno, "mark absent original"));
      }
    }
    // A name of this process's own: a second writer of the same file (another service's
    // configurator) must not remove this one's file before it is renamed into place.
    fs::path temp = file_;
    temp += ".veskar-new." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return err(net_error(domain::kDns, errno, "create " + temp.string()));
    std::string text = resolver_file_text(dns);
    if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(out.get()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return err(net_error(domain::kDns, e, "write " + temp.string()));
    }
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
      int e = errno;
      ::unlink(temp.c_str());
      return err(net_error(domain::kDns, e, "replace " + file_.string()));
    }
    return {};
  }

  Result<void, NetError> clear(unsigned) override {
    if (exists(backup_)) {
      if (::rename(backup_.c_str(), file_.c_str()) != 0) {
        return err(net_error(domain::kDns, errno, "restore " + file_.string()));
      }
    } else if (exists(absent_marker())) {
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
        return err(net_error(domain::kDns, errno, "remove " + file_.string()));
      }
      ::unlink(absent_marker().c_str());
    }
    return {};
  }

 private:
  static bool exists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }
  fs::path absent_marker() const {
    fs::path p = backup_;
    p += kAbsentSuffix;
    return p;
  }

  fs::path file_;
  fs::path backup_;
};

}  // namespace

std::unique_ptr<DnsConfigurator> make_resolver_file_dns(fs::path file, fs::path backup) {
  return std::make_unique<ResolverFileDns>(std::move(file), std::move(backup));
}

}  // namespace veskar::net
