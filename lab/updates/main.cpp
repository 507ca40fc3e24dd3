// veskar-lab-updates: the lab's update feeds for the demo and manual checks. Makes a feed key,
// signs a feed over release files, and serves a folder over https until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lab/files.h"
#include "lab/updates/feed_server.h"
#include "lab/updates/feed_signer.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;

// Offers three commands around a signing key and a feed: making a seed file, signing a feed over
// release files, and serving a folder over https. They are joined by files alone: the seed written
// by the first is read by the second, and a signed feed saved in the served folder is published
// with the artifacts. Serving blocks its signals before any server thread exists and then handles
// them one at a time in a loop. Bad arguments end in the usage text and status 2, failed
// operations in status 1.
constexpr const char* kUsage = R"(usage:
  veskar-lab-updates keygen [--lab] --seed-out FILE
      writes a new key's 32-byte seed (0600) and prints "id=<public key>" for the build's
      VESKAR_UPDATE_FEED_KEYS with the id "lab"; --lab: the lab's own key, the one
      veskar-lab-install-update trusts
  veskar-lab-updates sign --seed FILE --serial N --out FILE [--key-id ID] [--expires-in S]
                          --release VERSION BUILD URL FILE [--release ...]
      writes a signed feed (default key id "lab", expiry a day from now)
  veskar-lab-updates serve --dir DIR [--port P] [--ca-out FILE]
      serves every file of DIR at /<name> on 127.0.0.1 over https, printing the base URL;
      SIGHUP serves the folder again
)";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

bool write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  veskar::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  // A short write counts as a failure. The old content is gone by then, since opening truncates
  // the file.
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int keygen(std::vector<std::string> args) {
  // The flag is accepted only as the first argument and is removed, so that both forms leave the
  // same two arguments to check.
  const bool lab = !args.empty() && args[0] == "--lab";
  if (lab) args.erase(args.begin());
  if (args.size() != 2 || args[0] != "--seed-out") return usage();
  std::array<std::uint8_t, 32> random{};
  if (!lab && !veskar::random_bytes(random)) return 1;
  const veskar::SecretBytes seed =
      lab ? veskar::lab::FeedSigner::lab_seed() : veskar::SecretBytes(random);
  const std::string bytes(seed.reveal().begin(), seed.reveal().end());
  if (!write_file(args[1], bytes, 0600)) {
    std::cerr << "cannot write " << args[1] << "\n";
    return 1;
  }
  // Used without a check because both sources of the seed give 32 bytes, the one size from_seed
  // accepts.
  auto signer = veskar::lab::FeedSigner::from_seed("lab", seed);
  std::cout << "lab=" << veskar::base64_encode(signer->public_key()) << "\n";
  return 0;
}

int sign(const std::vector<std::string>& args) {
  std::string seed_file, out, key_id = "lab";
  std::uint64_t serial = 0;
  double expires_in = 86400;
  std::vector<veskar::lab::FeedRelease> releases;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Counts the arguments after this one, so an option that lacks its values falls through to the
    // usage text. With "--release" at 0 of 5 arguments, 4 are left, which is just enough.
    const std::size_t left = args.size() - i - 1;
    if (a == "--seed" && left >= 1) {
      seed_file = args[++i];
    } else if (a == "--out" && left >= 1) {
      out = args[++i];
    } else if (a == "--key-id" && left >= 1) {
      key_id = args[++i];
    } else if (a == "--serial" && left >= 1) {
      serial = std::stoull(args[++i]);
    } else if (a == "--expires-in" && left >= 1) {
      expires_in = std::stod(args[++i]);
    } else if (a == "--release" && left >= 4) {
      auto artifact = veskar::lab::read_file(args[i + 4]);
      if (!artifact) {
        std::cerr << "cannot read " << args[i + 4] << "\n";
        return 1;
      }
      releases.push_back({args[i + 1], std::stoll(args[i + 2]), args[i + 3],
                          veskar::Bytes(artifact->begin(), artifact->end())});
      // Skips the four values; the loop's own increment then moves to the next option.
      i += 4;
    } else {
      return usage();
    }
  }
  // Serial 0 stands for "not given", so a feed cannot be signed with it. Releases are not
  // required: without them the feed has an empty item list.
  if (seed_file.empty() || out.empty() || serial == 0) return usage();
  auto seed = veskar::lab::read_file(seed_file);
  if (!seed) {
    std::cerr << "cannot read " << seed_file << "\n";
    return 1;
  }
  auto signer = veskar::lab::FeedSigner::from_seed(
      key_id, veskar::SecretBytes(std::vector<std::uint8_t>(seed->begin(), seed->end())));
  if (!signer) {
    std::cerr << signer.error() << "\n";
    return 1;
  }
  // Seconds since the Unix epoch: signed at 1000 with the default of 86400, the feed expires at
  // 87400.
  const double expires = static_cast<double>(std::time(nullptr)) + expires_in;
  if (!write_file(out, signer->envelope(signer->payload(serial, expires, releases)))) {
    std::cerr << "cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

// Serves every regular file of `dir` at /<name>; false when the folder cannot be read.
bool publish(veskar::lab::FeedServer& server, const std::string& dir) {
  // A folder that cannot be opened sets ec and yields no entries, so the loop is skipped and the
  // result is false.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    auto body = veskar::lab::read_file(entry.path().string());
    // An unreadable file is passed over without failing the whole folder. Paths are added or
    // replaced, never removed, so one published earlier keeps its last response.
    if (!body) continue;
    const bool json = entry.path().extension() == ".json";
    server.serve_bytes("/" + entry.path().filename().string(), std::move(*body),
                       json ? "application/json" : "application/octet-stream");
  }
  return !ec;
}

int serve(const std::vector<std::string>& args) {
  std::string dir, ca_out;
  std::uint16_t port = 0;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--dir") {
      dir = args[i + 1];
    } else if (args[i] == "--port") {
      port = static_cast<std::uint16_t>(std::stoul(args[i + 1]));
    } else if (args[i] == "--ca-out") {
      ca_out = args[i + 1];
    } else {
      return usage();
    }
  }
  // The loop reads pairs and stops before a lone last argument; the odd count is caught here.
  if (dir.empty() || args.size() % 2 != 0) return usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // sigwait needs these signals blocked in every thread. If a server thread had one unblocked, its
  // default action would end the process, so this has to come before the server starts.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit it

  auto server = veskar::lab::FeedServer::start(port);
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  if (!publish(**server, dir)) {
    std::cerr << "cannot read " << dir << "\n";
    return 1;
  }
  if (!ca_out.empty() && !write_file(ca_out, (*server)->ca_pem())) {
    std::cerr << "cannot write " << ca_out << "\n";
    return 1;
  }
  // Printed after the folder is published and the CA file written, so a script that waits for this
  // line finds both in place. endl flushes it even into a pipe.
  std::cout << (*server)->base_url() << std::endl;
  // SIGHUP publishes the folder again: a new release while clients hold on to the address.
  for (;;) {
    int signal = 0;
    sigwait(&signals, &signal);
    // SIGINT and SIGTERM both end with status 0; returning destroys the server, which closes its
    // connections.
    if (signal != SIGHUP) return 0;
    if (!publish(**server, dir)) std::cerr << "cannot read " << dir << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "keygen") return keygen(args);
    if (command == "sign") return sign(args);
    if (command == "serve") return serve(args);
  } catch (const std::exception&) {  // a number that does not parse
  }
  return usage();
}
