// The step's order: request, feed, copy, verification of the copy, package identity, version,
// install. Each check reads only what an earlier one has vouched for.
#include "app/update_step/install_step.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "app/update_step/install_request.h"
#include "app/update_step/step_folder.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace veskar::update_step {
namespace {

using S = StepStatus;

// Piece size for copying and verifying the package.
constexpr std::size_t kPiece = 256 * 1024;
constexpr const char* kPackageFile = "update.deb";
constexpr const char* kLockFile = "lock";

// Pairs a status with its reason, so that each check in the step can refuse in one return.
StepOutcome refuse(S status, std::string message) {
  return {status, std::move(message)};
}

// Copies exactly `length` bytes of the request into `file`; a request with fewer or more bytes
// is refused.
std::optional<StepOutcome> copyPackage(RequestReader& reader, std::uint64_t length,
                                       const std::filesystem::path& file) {
  // O_EXCL fails if the name exists already, even as a link, so the step writes only to a file it
  // has just made. O_CLOEXEC keeps the descriptor from the programs started later.
  UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return refuse(S::unsafeSetup, "cannot create " + file.string());
  std::uint64_t left = length;
  while (left > 0) {
    // Never asks for more than is still due, so surplus bytes stay in the reader for the check
    // after the loop. With a length of 300000 the first request is for at most 262144 bytes; if it
    // is filled, the next is for 37856.
    auto piece = reader.next(static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    if (!piece) return refuse(S::badRequest, "cannot read the package");
    // An empty piece is the end of the input; without this return the loop would never finish.
    if (piece->empty())
      return refuse(S::packageRefused, "the package is shorter than the feed says");
    if (!write_all(out.get(), *piece))
      return refuse(S::unsafeSetup, "cannot write " + file.string());
    left -= piece->size();
  }
  // Asks for one byte beyond the declared length. On a pipe this waits until the caller writes
  // more or closes its end, so the caller has to close it after the last byte.
  auto more = reader.next(1);
  if (!more) return refuse(S::badRequest, "cannot read the package");
  if (!more->empty()) return refuse(S::packageRefused, "the package is longer than the feed says");
  // A write error can surface as late as here, so the copy does not count as made until this
  // succeeds.
  if (::fsync(out.get()) != 0) return refuse(S::unsafeSetup, "cannot write " + file.string());
  return std::nullopt;
}

// Length, SHA-256 and signature of the copy, read back from root's folder.
std::optional<std::string> verifyCopy(const std::filesystem::path& file, const UpdateItem& item,
                                      const Bytes& key) {
  // Opens the file anew instead of reusing the request's bytes, so the check covers what the
  // package tools will read. The function returns a reason to refuse, or none for a good copy.
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return "cannot read the copy of the package";
  ArtifactVerifier verifier(item, key);
  std::vector<std::uint8_t> buf(kPiece);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "cannot read the copy of the package";
    if (n == 0) break;
    // Passing here only lets the loop go on; the verdict on the whole file comes from finish().
    if (!verifier.update(std::span(buf.data(), static_cast<std::size_t>(n)))) {
      return "the package is longer than the feed says";
    }
  }
  return verifier.finish();
}

}  // namespace

// Each check returns at its first failure, so the installer is reached only when all have passed.
// The locals' order matters: they are destroyed in reverse, so `work` goes while the lock is still
// held, and the lock goes before its descriptor.
StepOutcome run_install_step(const StepConfig& config, int inputFd) {
  // Comes before the folder is touched or any input is read.
  if (config.keys.empty()) return refuse(S::unsafeSetup, "this build trusts no update keys");
  auto folder = open_step_folder(config.folder);
  if (!folder.ok()) return refuse(S::unsafeSetup, folder.error());
  // One install at a time: the serial's read and write, and the package manager.
  UniqueFd lockFd = folder->open_lock_file(kLockFile, 0600);
  const FileLock lock(lockFd.get());
  if (!lock.held()) return refuse(S::unsafeSetup, "cannot lock " + config.folder.string());

  RequestReader reader(inputFd);
  // Takes the header only; the package bytes stay unread until the feed has been accepted.
  auto request = reader.header();
  if (!request.ok()) return refuse(S::badRequest, request.error());

  // None when no serial has been kept yet.
  const std::optional<std::uint64_t> floor = replay_floor::read(*folder);
  auto feed = update_feed::read(request->feed, config.keys, config.now, floor);
  if (!feed.ok()) return refuse(S::feedRefused, feed.error().reason);
  // The request's build only selects a release; length, hash and signature come from the feed's
  // entry. `item` points into `feed`, which therefore has to stay alive until verifyCopy() is
  // done.
  const auto item = std::find_if(feed->items.begin(), feed->items.end(),
                                 [&](const UpdateItem& i) { return i.build == request->build; });
  if (item == feed->items.end()) {
    return refuse(S::badRequest,
                  "the feed has no release with build " + std::to_string(request->build));
  }
  // From here on the request's length equals the feed's, which is why copyPackage() can speak of
  // what the feed says.
  if (item->length != request->length) {
    return refuse(S::packageRefused, "the package's length differs from the feed's");
  }
  // The maximum keeps the stored serial from going down: 13 stays 13 whatever follows. It is
  // written before the package is looked at, so an accepted feed raises it even if its package is
  // then refused.
  if (!replay_floor::write(*folder, std::max(feed->serial, floor.value_or(0)))) {
    return refuse(S::unsafeSetup, "cannot keep the feed's serial");
  }

  auto work = WorkFolder::create(*folder);
  if (!work.ok()) return refuse(S::unsafeSetup, work.error());
  const std::filesystem::path package = work->path() / kPackageFile;
  // A value here is a refusal to pass on; none means the copy is complete.
  if (auto refused = copyPackage(reader, request->length, package)) return *refused;
  // The lookup has no check for a missing key: it relies on update_feed::read() accepting only
  // feeds whose keyId is in config.keys.
  if (auto why = verifyCopy(package, *item, config.keys.find(feed->keyId)->second)) {
    return refuse(S::packageRefused, *why);
  }

  // dpkg-deb parses the file only now, after its signature has been checked.
  auto identity = debian::read_package(config.tools, package);
  if (!identity.ok()) return refuse(S::notOurs, identity.error());
  if (identity->name != config.packageName) {
    return refuse(S::notOurs, "the package is " + identity->name + ", not " + config.packageName);
  }
  auto installed = debian::installed_version(config.tools, config.packageName);
  if (!installed.ok()) return refuse(S::unsafeSetup, installed.error());
  // None means a first install, with nothing to compare. The outer value is the Result, the inner
  // one the optional, hence the double dereference below.
  if (*installed) {
    auto newer = debian::is_newer(config.tools, identity->version, **installed);
    if (!newer.ok()) return refuse(S::unsafeSetup, newer.error());
    // Equal versions are refused too: with 0.2.0 installed, another 0.2.0 stops here.
    if (!*newer) {
      return refuse(S::notNewer, "version " + identity->version +
                                     " is not newer than the installed " + **installed);
    }
  }
  // `package` lies inside the work folder, so `work` must live until the installer has returned.
  auto done = debian::install(config.tools, package, config.outputFd);
  if (!done.ok()) return refuse(S::installFailed, done.error());
  return {S::installed, config.packageName + " " + identity->version + " installed"};
}

}  // namespace veskar::update_step
