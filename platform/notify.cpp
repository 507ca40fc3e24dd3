// One inotify watcher thread per process serves every observer; posts write stamp files.
#include "platform/notify.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hex.h"
#include "platform/log.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace veskar::notify {

struct Observer::Entry {
  std::filesystem::path dir;
  std::string name;
  std::string stamp;
  Executor executor;
  std::function<void()> handler;
  int wd = -1;
  // Held while a delivery is being scheduled, so release waits for it; recursive because an
  // executor that runs inline may release the observer from its own handler.
  std::recursive_mutex schedule;
  bool alive = true;
};

namespace {

// Stamp file prefix inside the watched directory.
constexpr const char* kStampPrefix = "notify.";
// Longest notification name kept readable in a file name; longer ones are hex-encoded.
constexpr std::size_t kMaxPlainName = 200;
// Longest notification name accepted at all.
constexpr std::size_t kMaxName = 120 * 2;
// Stamps are shared by both programs' users through the group.
constexpr mode_t kStampMode = 0660;
// Attempts at a fresh temporary name before a post gives up.
constexpr int kTempAttempts = 16;

const log::Logger& logger() {
  static const log::Logger l("com.veskar.platform", "notify");
  return l;
}

bool is_plain(std::string_view name) {
  if (name.empty() || name.size() > kMaxPlainName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

class Hub {
 public:
  static Hub& get() {
    static Hub hub;
    return hub;
  }

  bool add(const std::shared_ptr<Observer::Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (!start()) return false;
    int wd = ::inotify_add_watch(inotify_.get(), entry->dir.c_str(),
                                 IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    entry->wd = wd;
    entries_.emplace(wd, entry);
    return true;
  }

  void remove(const std::shared_ptr<Observer::Entry>& entry) {
    std::lock_guard lock(mutex_);
    auto [begin, end] = entries_.equal_range(entry->wd);
    for (auto it = begin; it != end; ++it) {
      if (it->second == entry) {
        entries_.erase(it);
        break;
      }
    }
    // inotify hands out one descriptor per directory: drop it with its last observer.
    if (entry->wd >= 0 && entries_.count(entry->wd) == 0 && inotify_) {
      ::inotify_rm_watch(inotify_.get(), entry->wd);
    }
  }

  ~Hub() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      if (::write(wake_.get(), &one, sizeof one) < 0) {
        // Nothing else can stop the thread; leave it to process exit.
        thread_.detach();
        return;
      }
      thread_.join();
    }
  }

 private:
  bool start() {
    if (thread_.joinable()) return true;
    inotify_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!inotify_ || !wake_) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void run() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logger().error("poll failed; notifications stop");
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t got = ::read(inotify_.get(), buf, sizeof buf);
      if (got <= 0) continue;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->len == 0) continue;
        dispatch(ev->wd, std::string_view(ev->name));
      }
    }
  }

  void dispatch(int wd, std::string_view file) {
    if (file.rfind(kStampPrefix, 0) != 0) return;
    std::vector<std::shared_ptr<Observer::Entry>> targets;
    {
      std::lock_guard lock(mutex_);
      auto [begin, end] = entries_.equal_range(wd);
      for (auto it = begin; it != end; ++it) {
        if (it->second->stamp == file) targets.push_back(it->second);
      }
    }
    for (auto& entry : targets) {
      std::lock_guard lock(entry->schedule);
      if (!entry->alive) continue;
      entry->executor([entry] { entry->handler(); });
    }
  }

  std::mutex mutex_;
  std::multimap<int, std::shared_ptr<Observer::Entry>> entries_;
  UniqueFd inotify_;
  UniqueFd wake_;
  std::thread thread_;
};

}  // namespace

std::string stamp_name(std::string_view name) {
  if (is_plain(name)) return kStampPrefix + std::string(name);
  if (name.size() > kMaxName / 2) return {};
  return std::string(kStampPrefix) + "x" +
         hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

namespace {

// Writes a new stamp file and renames it over the stamp's name. Nothing already at that name is
// opened, so a hard link or symlink planted there by another member of the group is replaced,
// never written through.
bool write_stamp(const std::filesystem::path& dir, const std::string& stamp) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return false;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string temp = "." + stamp + "." + std::to_string(random_u32()) + ".tmp";
    UniqueFd fd(::openat(dfd.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStampMode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return false;
    }
    // Let the other program's users replace it too, whatever our umask.
    const char one = '1';
    bool ok = ::fchmod(fd.get(), kStampMode) == 0 && ::write(fd.get(), &one, 1) == 1;
    fd.reset();
    if (ok && ::renameat(dfd.get(), temp.c_str(), dfd.get(), stamp.c_str()) == 0) return true;
    ::unlinkat(dfd.get(), temp.c_str(), 0);
    return false;
  }
  return false;
}

std::mutex& relay_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& relay_slot() {
  static std::function<void(std::string_view)> relay;
  return relay;
}

// Every observer of this process, active or not, for deliver().
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::weak_ptr<Observer::Entry>>& registry() {
  static std::vector<std::weak_ptr<Observer::Entry>> entries;
  return entries;
}

}  // namespace

bool post(const std::filesystem::path& dir, std::string_view name) {
  std::string stamp = stamp_name(name);
  if (stamp.empty()) return false;
  bool written = write_stamp(dir, stamp);
  std::function<void(std::string_view)> relay;
  {
    std::lock_guard lock(relay_mutex());
    relay = relay_slot();
  }
  if (relay) relay(name);
  return written || relay != nullptr;
}

void set_relay(std::function<void(std::string_view name)> relay) {
  std::lock_guard lock(relay_mutex());
  relay_slot() = std::move(relay);
}

void deliver(std::string_view name) {
  std::vector<std::shared_ptr<Observer::Entry>> targets;
  {
    std::lock_guard lock(registry_mutex());
    auto& all = registry();
    std::erase_if(all, [](const auto& w) { return w.expired(); });
    for (const auto& w : all) {
      if (auto entry = w.lock(); entry && entry->name == name) targets.push_back(entry);
    }
  }
  for (auto& entry : targets) {
    std::lock_guard lock(entry->schedule);
    if (!entry->alive) continue;
    entry->executor([entry] { entry->handler(); });
  }
}

Observer::Observer(std::filesystem::path dir, std::string name, Executor executor,
                   std::function<void()> handler)
    : entry_(std::make_shared<Entry>()) {
  entry_->dir = std::move(dir);
  entry_->name = std::move(name);
  entry_->stamp = stamp_name(entry_->name);
  entry_->executor = std::move(executor);
  entry_->handler = std::move(handler);
  if (entry_->stamp.empty() || !Hub::get().add(entry_)) entry_->wd = -1;
  // Also reachable by deliver(), so that relayed posts arrive when the directory cannot be
  // watched.
  std::lock_guard lock(registry_mutex());
  registry().push_back(entry_);
}

Observer::~Observer() {
  {
    std::lock_guard lock(entry_->schedule);
    entry_->alive = false;
  }
  if (entry_->wd >= 0) Hub::get().remove(entry_);
}

bool Observer::active() const {
  return entry_->wd >= 0;
}
const std::string& Observer::name() const {
  return entry_->name;
}

}  // namespace veskar::notify
