// Writers of the fixture trees for flow-source tests.
#include "platform/flow/testing/flow_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace veskar::flow::testing {
namespace {

// Builds on disk the trees that flow-source tests read. SealedDir makes a root-only folder for
// executables, DpkgFixture writes package records whose checksums come from real files, and
// ProcFixture writes process folders whose exe links can point at those files. The writers share
// this helper, which creates missing parent folders and replaces earlier contents. A file must
// therefore exist before it is listed in a package, as its checksum is taken at that moment.
void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

}  // namespace

std::string md5_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // MD5 gives 16 bytes, so this makes 32 digits, high half first: byte 0x0a becomes "0a".
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0xf]);
  }
  return out;
}

SealedDir::SealedDir() {
  if (::geteuid() != 0) return;
  // Files here count as sealed only if no folder above is writable by anyone but root.
  for (const char* folder : {"/", "/run"}) {
    struct stat st {};
    // lstat does not follow links, so a /run that is itself a link is refused here.
    if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return;
    }
  }
  std::string pattern = "/run/veskar-flow-XXXXXX";
  // mkdtemp puts the real name into pattern in place and creates the folder with mode 0700, hence
  // the chmod that follows.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

SealedDir::~SealedDir() {
  // Taking an error code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Check path() first: while path_ is empty, the name alone is the path, taken relative to the
// working directory.
std::filesystem::path SealedDir::write(const std::string& name, const std::string& contents) const {
  const auto path = path_ / name;
  write_file(path, contents);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::filesystem::path SealedDir::copy(const std::filesystem::path& from,
                                      const std::string& name) const {
  const auto path = path_ / name;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

DpkgFixture::DpkgFixture(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_ / "info");
  // Starts from an empty database, dropping any status file already there; add() then appends to
  // it.
  write_file(dir_ / "status", "");
}

// Appends a status paragraph but rewrites the info files, so adding the same name twice leaves two
// paragraphs and only the last file list.
void DpkgFixture::add(const Package& package) {
  const std::string record = package.record.empty() ? package.name : package.record;
  std::ofstream status(dir_ / "status", std::ios::app);
  status << "Package: " << package.name << "\nStatus: " << package.status
         << "\nPriority: " << package.priority << "\n";
  if (package.essential) status << "Essential: yes\n";
  status << "Version: 1.0\nDescription: fixture\n continuation line\n\n";
  std::ofstream list(dir_ / "info" / (record + ".list"), std::ios::trunc);
  std::ofstream sums(dir_ / "info" / (record + ".md5sums"), std::ios::trunc);
  list << "/.\n";
  for (const auto& file : package.files) {
    list << file.string() << "\n";
    // The checksum list has paths without the leading slash: "/usr/bin/x" is written as
    // "usr/bin/x". Paths must therefore be absolute.
    sums << md5_of_file(file) << "  " << file.string().substr(1) << "\n";
  }
  // These paths are not opened, so a test can record a checksum that differs from the file's real
  // one, or list a file that does not exist.
  for (const auto& [path, md5] : package.md5_overrides) {
    list << path << "\n";
    sums << md5 << "  " << path.substr(1) << "\n";
  }
}

void DpkgFixture::remove(const std::string& name, const std::string& record) {
  std::ifstream in(dir_ / "status");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\n\n", at);
    // The blank line stays with its paragraph, so the kept ones can be joined as they are.
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string paragraph = text.substr(at, end - at);
    // The newline after the name makes the match exact: removing "foo" leaves "foo-bar" in place.
    if (paragraph.rfind("Package: " + name + "\n", 0) != 0) kept += paragraph;
    at = end;
  }
  write_file(dir_ / "status-new", kept);
  std::filesystem::rename(dir_ / "status-new", dir_ / "status");
  const std::string stem = record.empty() ? name : record;
  std::filesystem::remove(dir_ / "info" / (stem + ".list"));
  std::filesystem::remove(dir_ / "info" / (stem + ".md5sums"));
}

ProcFixture::ProcFixture(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

void ProcFixture::add(pid_t pid, std::uint64_t start_time, const std::filesystem::path& exe,
                      const std::string& cgroup, const std::vector<std::uint64_t>& sockets) {
  const auto process = dir_ / std::to_string(pid);
  // Adding a pid again replaces its whole folder, so no old socket links remain, as when a pid is
  // reused.
  std::filesystem::remove_all(process);
  std::filesystem::create_directories(process / "fd");
  // Fields 3..21 are placeholders; field 22 is the start time.
  std::string stat = std::to_string(pid) + " (tool (x) y) S";
  for (int field = 4; field < 22; ++field) stat += " 0";
  write_file(process / "stat", stat + " " + std::to_string(start_time) + " 0 0\n");
  write_file(process / "cgroup", cgroup + "\n");
  std::filesystem::create_symlink(exe, process / "exe");
  int fd = 3;
  for (std::uint64_t inode : sockets) {
    // The links point at nothing real; only their text matters. Sockets {71, 72} become fd/3 with
    // "socket:[71]" and fd/4 with "socket:[72]".
    std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                    process / "fd" / std::to_string(fd++));
  }
}

}  // namespace veskar::flow::testing
