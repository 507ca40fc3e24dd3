// Fixtures of the install step's tests: real package files made with dpkg-deb, stand-ins for the
// package manager (records what it was given) and for dpkg-query (answers a set version), and a
// request in a memfd as the application hands it over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/update_step/install_request.h"
#include "platform/unique_fd.h"
#include "platform/value.h"

namespace veskar::update_step::testing {

// A package file `name` `version` (Architecture all, one small file) made in `dir`; its bytes.
Bytes make_deb(const std::filesystem::path& dir, const std::string& name,
               const std::string& version);

// A package manager that copies the package it is given to `<dir>/installed.deb`, writes its
// arguments one a line to `<dir>/installer-args` and exits with `status` (`dir` is created).
class StandInInstaller {
 public:
  StandInInstaller(const std::filesystem::path& dir, int status = 0);
  const std::filesystem::path& program() const { return program_; }
  bool ran() const;
  std::vector<std::string> arguments() const;
  Bytes installed() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
};

// A dpkg-query that reports `version` installed, or (none) exits 1 as for an unknown package.
std::filesystem::path stand_in_dpkg_query(const std::filesystem::path& dir,
                                          const std::optional<std::string>& version);

// The request's bytes in a memfd positioned at its start: `header` as written, then `package`.
UniqueFd request_fd(const std::string& header, const Bytes& package);

}  // namespace veskar::update_step::testing
