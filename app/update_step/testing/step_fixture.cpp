// The install step's fixtures.
#include "app/update_step/testing/step_fixture.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/update_step/tool_run.h"

namespace veskar::update_step::testing {
namespace {

// Makes what the install step's tests feed it: real packages built by dpkg-deb, shell scripts in
// place of apt-get and dpkg-query, and a request in a memfd. The installer script leaves its
// arguments and the package as files in its folder, and StandInInstaller's accessors read them
// back after the run. A file that cannot be opened reads as empty bytes.
Bytes readAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The inner block closes the stream before chmod, so the script is completely written, and no
// longer open for writing, when a test executes it.
void writeScript(const std::filesystem::path& path, const std::string& text) {
  { std::ofstream(path) << text; }
  ::chmod(path.c_str(), 0755);
}

}  // namespace

Bytes make_deb(const std::filesystem::path& dir, const std::string& name,
               const std::string& version) {
  // Name and version are part of the path, so several packages can be built in one folder without
  // mixing their trees.
  const std::filesystem::path root = dir / ("deb-" + name + "-" + version);
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/doc" / name);
  std::ofstream(root / "DEBIAN/control")
      << "Package: " << name << "\nVersion: " << version
      << "\nArchitecture: all\nMaintainer: Lab <lab@veskar.invalid>\nDescription: lab package\n";
  std::ofstream(root / "usr/share/doc" / name / "README") << name << " " << version << "\n";
  const std::filesystem::path out = dir / (name + "_" + version + "_all.deb");
  // --root-owner-group records root as the files' owner without the test running as root. The
  // tool's messages go to standard error.
  const int status = run_tool_forwarded(
      "/usr/bin/dpkg-deb", {"--root-owner-group", "-Zgzip", "--build", root.string(), out.string()},
      STDERR_FILENO);
  // A failed build shows up as empty bytes, not as an exception.
  return status == 0 ? readAll(out) : Bytes{};
}

// The script copies its third argument, so the package path must come third on the command line.
// It ends with the given status whether or not the copy worked.
StandInInstaller::StandInInstaller(const std::filesystem::path& dir, int status)
    : dir_(dir), program_(dir / "apt-get") {
  std::filesystem::create_directories(dir_);
  // Runs under the step's fixed environment: every path is written in.
  writeScript(program_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                            (dir_ / "installer-args").string() + "'\ncp \"$3\" '" +
                            (dir_ / "installed.deb").string() + "'\nexit " +
                            std::to_string(status) + "\n");
}

bool StandInInstaller::ran() const {
  return std::filesystem::exists(dir_ / "installer-args");
}

std::vector<std::string> StandInInstaller::arguments() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "installer-args");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Bytes StandInInstaller::installed() const {
  return readAll(dir_ / "installed.deb");
}

std::filesystem::path stand_in_dpkg_query(const std::filesystem::path& dir,
                                          const std::optional<std::string>& version) {
  const std::filesystem::path program = dir / "dpkg-query";
  writeScript(program, version ? "#!/bin/sh\nprintf 'installed\\t" + *version + "\\n'\n"
                               : std::string("#!/bin/sh\necho 'no packages found' >&2\nexit 1\n"));
  return program;
}

// Writing moves the offset the reader will share, hence the rewind before returning. A short or
// failed write gives an empty descriptor instead of a truncated request.
UniqueFd request_fd(const std::string& header, const Bytes& package) {
  UniqueFd fd(::memfd_create("install-request", MFD_CLOEXEC));
  if (!fd) return fd;
  if (::write(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
      ::write(fd.get(), package.data(), package.size()) != static_cast<ssize_t>(package.size())) {
    return UniqueFd();
  }
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

}  // namespace veskar::update_step::testing
