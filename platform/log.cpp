// Default log sink: journald with SUBSYSTEM/CATEGORY fields, stderr where no journal runs.
#include "platform/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <mutex>

namespace veskar::log {
namespace {

// A local static is built on first use, so logging also works from the constructors of other
// static objects.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Use only while holding sink_mutex(). Empty means the default sink.
Sink& current_sink() {
  static Sink sink;
  return sink;
}

bool journal_available() {
  // Tested once per process: a journal that starts after the first default write is not noticed.
  static const bool available = [] {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0;
  }();
  return available;
}

int priority(Level level) {
  switch (level) {
    case Level::error: return LOG_ERR;
    case Level::warn: return LOG_WARNING;
    case Level::info: return LOG_INFO;
    case Level::debug: return LOG_DEBUG;
  }
  return LOG_INFO;
}

void default_sink(const Record& r) {
  if (journal_available()) {
    // The texts are arguments to %s, so a percent sign in a message is printed as it is. The null
    // pointer ends the argument list.
    sd_journal_send("MESSAGE=%s", r.message.c_str(), "PRIORITY=%d", priority(r.level),
                    "SUBSYSTEM=%s", r.subsystem.c_str(), "CATEGORY=%s", r.category.c_str(),
                    nullptr);
    return;
  }
  // %s needs a terminated string, which a string_view does not promise, hence the std::string.
  std::fprintf(stderr, "[%s] %s/%s: %s\n", std::string(level_name(r.level)).c_str(),
               r.subsystem.c_str(), r.category.c_str(), r.message.c_str());
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
    case Level::debug: return "debug";
  }
  return "info";
}

// A write that has already copied the old sink may still call it after this returns.
void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(sink);
}

void write(const Record& record) {
  Sink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  // Called without the lock so a sink may log or replace itself.
  if (sink) {
    sink(record);
  } else {
    default_sink(record);
  }
}

void Logger::emit(Level level, std::string message) const {
  write(Record{level, subsystem_, category_, std::move(message)});
}

}  // namespace veskar::log
