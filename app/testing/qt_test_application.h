// The one Qt application object of a test program or sample: made on first need and kept until
// the process ends, since Qt wants it to outlive every object that uses it.
#pragma once

#include <QCoreApplication>
#include <cerrno>
#include <string>

namespace veskar::testing {

// Makes the process's `Application` unless there is one already. Qt takes the application's
// name from `name`; by default the program's own.
template <typename Application = QCoreApplication>
void ensureApplication(const char* name = program_invocation_short_name) {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static std::string stored = name;
  static char* argv[] = {stored.data(), nullptr};
  new Application(argc, argv);  // lives until the process ends
}

}  // namespace veskar::testing
