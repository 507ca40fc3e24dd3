// polkit's CheckAuthorization over a private bus connection per question.
#include "platform/ne/polkit_authority.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "platform/log.h"
#include "platform/system_bus.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

// Builds polkit's description of a peer process from /proc, then asks polkit over D-Bus whether
// that process may do an action. A caller first gets a subject from polkit_subject, which yields
// nothing when the process is gone or belongs to another uid, and passes it to authorized. That
// call opens its own bus connection, writes the question, waits for the reply and reads one
// boolean out of it. Every failure on the way ends in false, so a caller cannot tell a refusal
// from an unreachable bus except through the log.
constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";
// CheckAuthorization's flags: none, so polkit never starts a dialog for the service's question.
constexpr std::uint32_t kNoInteraction = 0;
// /proc/<pid>/stat: the start time is the 22nd field; the command is the 2nd, so 19 fields lie
// between its ")" and the start time.
constexpr int kFieldsBeforeStartTime = 19;

// The logger is built on first use, and C++ makes that first construction safe when several
// threads arrive together.
const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "polkit");
  return l;
}

// Reads relative to an open directory handle until read returns 0, because files under /proc do
// not report a usable size beforehand. A read error drops what was collected so far, so a caller
// never parses a partial text.
std::optional<std::string> read_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The real uid of /proc/<pid>/status ("Uid:\treal\teffective\t...").
std::optional<uid_t> real_uid(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // For "Uid:\t1000\t0\t0\t0" the text after the four characters is "\t1000\t0...", and the
    // extraction skips the tab and stops at the next one, giving 1000, the real uid.
    std::istringstream fields(line.substr(4));
    long long uid = -1;
    if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_time(const std::string& stat) {
  // The command may hold spaces and parentheses: the fields start after its last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first field after the ")" is number 3, the state. Skipping 19 fields uses up 3 to 21, so
  // the next extraction reads number 22.
  for (int i = 0; i < kFieldsBeforeStartTime; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<PolkitSubject> polkit_subject(pid_t pid, uid_t uid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  // Both files from one directory handle: they describe the same process.
  UniqueFd proc(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  auto stat = read_at(proc.get(), "stat");
  auto status = read_at(proc.get(), "status");
  if (!stat || !status) return std::nullopt;
  auto owner = real_uid(*status);
  auto started = start_time(*stat);
  // The process must still run under the uid the caller names. The comparison uses the real uid,
  // so a process whose effective uid alone matches is not accepted.
  if (!owner || *owner != uid || !started) return std::nullopt;
  return PolkitSubject{pid, *started, uid};
}

PolkitAuthority::PolkitAuthority(Options options) : options_(std::move(options)) {}

bool PolkitAuthority::authorized(const PolkitSubject& subject, const std::string& action) const {
  auto opened = open_system_bus(options_.busAddress);
  if (!opened) {
    logger().warn("polkit: the system bus cannot be reached; uid " + std::to_string(subject.uid) +
                  " refused");
    return false;
  }
  BusHandle bus = std::move(opened).value();
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, kPolkit, kAuthorityPath, kAuthority,
                                         "CheckAuthorization");
  BusMessage call(raw);
  // From here r carries the first failure: each step runs only while r is not negative, and one
  // check after the last step covers them all. The struct "(sa{sv})" is the subject, a kind
  // followed by a dictionary of details.
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(call.get(), "s", "unix-process");
  if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "{sv}");
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "{sv}", "pid", "u",
                              static_cast<std::uint32_t>(subject.pid));
  }
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "{sv}", "start-time", "t",
                              static_cast<std::uint64_t>(subject.startTime));
  }
  if (r >= 0) {
    r = sd_bus_message_append(call.get(), "{sv}", "uid", "i",
                              static_cast<std::int32_t>(subject.uid));
  }
  // Containers close in the reverse of the order they were opened, first the dictionary and then
  // the struct. The action and the flags belong outside both.
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) r = sd_bus_message_close_container(call.get());
  if (r >= 0) {
    // The 0 is the entry count of the "a{ss}" details, so no key or value arguments follow it.
    r = sd_bus_message_append(call.get(), "sa{ss}us", action.c_str(), 0, kNoInteraction, "");
  }
  if (r < 0) {
    logger().error("polkit: the question could not be written: " + std::string(strerror(-r)));
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  // sd_bus_call counts in microseconds, so the default 5000 ms becomes 5000000. A value of 0 would
  // select sd-bus's own default timeout rather than no wait.
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(options_.timeout);
  r = sd_bus_call(bus.get(), call.get(), static_cast<std::uint64_t>(usec.count()), &error, &answer);
  BusMessage reply(answer);
  if (r < 0) {
    logger().warn("polkit: no answer for uid " + std::to_string(subject.uid) + " (" +
                  (error.message ? error.message : strerror(-r)) + "); refused");
    // Freed only after the log line, which still reads error.message.
    sd_bus_error_free(&error);
    return false;
  }
  // sd-bus stores a D-Bus boolean in an int, so a C++ bool here would be overrun by the read.
  int isAuthorized = 0;
  int isChallenge = 0;
  r = sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(reply.get(), "bb", &isAuthorized, &isChallenge);
  if (r < 0) {
    logger().warn("polkit: an answer of another shape; uid " + std::to_string(subject.uid) +
                  " refused");
    return false;
  }
  // When polkit would need the user to authenticate first, it sets only the challenge flag. That
  // counts as a refusal here.
  return isAuthorized != 0;
}

}  // namespace veskar::ne
