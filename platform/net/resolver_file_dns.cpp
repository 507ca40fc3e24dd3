// Resolvers through the resolver file, for machines without systemd-resolved. The original is
// kept beside the file under a name of our own (a hard link: same directory, same filesystem, so
// the step is atomic and a symlink stays a symlink), ours renamed into place, and the original
// renamed back on clear. The backup lives where the file lives, so it outlives a crash and a
// reboot, and the next clear (the service's start) still restores it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/net/dns_configurator.h"
#include "platform/unique_fd.h"

namespace veskar::net {

namespace fs = std::filesystem;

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

fs::path resolver_file_backup(const fs::path& file) {
  fs::path p = file;
  p += kResolverBackupSuffix;
  return p;
}

fs::path resolver_file_original(const fs::path& file) {
  struct stat st;
  fs::path backup = resolver_file_backup(file);
  return ::lstat(backup.c_str(), &st) == 0 ? backup : file;
}

namespace {

// Marks a backup that stands for "there was no file".
constexpr const char* kAbsentSuffix = ".veskar-absent";

bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Makes a new name in the folder durable before the step that depends on it.
void sync_folder(const fs::path& folder) {
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

class ResolverFileDns : public DnsConfigurator {
 public:
  explicit ResolverFileDns(fs::path file)
      : file_(std::move(file)), backup_(resolver_file_backup(file_)) {
    absent_ = file_;
    absent_ += kAbsentSuffix;
  }

  Result<void, NetError> set(unsigned, const DnsSettings& dns) override {
    // Keep the first original: a second set() must not take our own file for it.
    if (!present(backup_) && !present(absent_)) {
      if (::linkat(AT_FDCWD, file_.c_str(), AT_FDCWD, backup_.c_str(), 0) != 0) {
        if (errno != ENOENT) return err(net_error(domain::kDns, errno, "keep " + file_.string()));
        UniqueFd marker(
            ::open(absent_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!marker) return err(net_error(domain::kDns, errno, "mark absent original"));
      }
      sync_folder(file_.parent_path());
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
    if (present(backup_)) {
      if (::rename(backup_.c_str(), file_.c_str()) != 0) {
        return err(net_error(domain::kDns, errno, "restore " + file_.string()));
      }
      sync_folder(file_.parent_path());
    } else if (present(absent_)) {
      if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
        return err(net_error(domain::kDns, errno, "remove " + file_.string()));
      }
      ::unlink(absent_.c_str());
    }
    return {};
  }

 private:
  fs::path file_;
  fs::path backup_;
  fs::path absent_;
};

}  // namespace

std::unique_ptr<DnsConfigurator> make_resolver_file_dns(fs::path file) {
  return std::make_unique<ResolverFileDns>(std::move(file));
}

}  // namespace veskar::net
