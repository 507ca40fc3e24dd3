// Levelled logging with a subsystem and category per component, and an injectable sink.
// Callers pass finished text: secrets must never be formatted into it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace veskar::log {

enum class Level { error, warn, info, debug };

struct Record {
  Level level = Level::info;
  std::string subsystem;
  std::string category;
  std::string message;
  bool operator==(const Record&) const = default;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink (tests install a recording one); an empty sink restores the
// default, which writes to the journal when one runs and to stderr otherwise.
void set_sink(Sink sink);
void write(const Record& record);
std::string_view level_name(Level level);

class Logger {
 public:
  Logger(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void error(std::string message) const { emit(Level::error, std::move(message)); }
  void warn(std::string message) const { emit(Level::warn, std::move(message)); }
  void info(std::string message) const { emit(Level::info, std::move(message)); }
  void debug(std::string message) const { emit(Level::debug, std::move(message)); }
  void emit(Level level, std::string message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace veskar::log
