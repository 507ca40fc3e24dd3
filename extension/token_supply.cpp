// The token client: the gate and bookkeeping on the provider's queue; batches, transfers, the
// watchdog and answers on the worker queue, one thread driving libcurl's multi interface.
#include "extension/token_supply.h"

#include <curl/curl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "extension/token_exchange.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "shared/system_keychain_secrets.h"
#include "shared/token_cache.h"
#include "trust/token_batch.h"

namespace veskar {
namespace {

// Trusted roots of the system, kept when an extra authority is added.
constexpr const char* kSystemCaDir = "/etc/ssl/certs";
// The system's roots as one file, where libcurl does not name its own.
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

const log::Logger& tokensLog() {
  static const log::Logger logger("com.veskar.ios.tunnel", "tokens");
  return logger;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::chrono::milliseconds toMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The worker queue: jobs and timers in order on one thread, which also drives every transfer,
// so a watchdog check and the answer of the send it watches never race.
struct TokenSupply::Work {
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(CURLcode)>;

  Work() : multi_(curl_multi_init()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Work() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, done] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
    }
    curl_multi_cleanup(multi_);
  }

  void post(std::function<void()> job) { after(0, std::move(job)); }
  void after(double seconds, std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(Clock::now() + toMillis(seconds), std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

  // On the worker thread: starts a transfer; `done` runs there when it ends, unless cancelled.
  void start(CURL* easy, Done done) {
    transfers_.emplace(easy, std::move(done));
    curl_multi_add_handle(multi_, easy);
  }
  void cancel(CURL* easy) {
    if (transfers_.erase(easy) == 0) return;
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "veskar-tokens");
    for (;;) {
      std::vector<std::function<void()>> due;
      auto wait = std::chrono::milliseconds(1000);
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
          due.push_back(std::move(timers_.begin()->second));
          timers_.erase(timers_.begin());
        }
        if (!timers_.empty())
          wait = std::min(
              wait, std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now));
      }
      for (auto& job : due) job();
      if (!due.empty()) continue;  // jobs may have added transfers or timers

      int active = 0;
      curl_multi_perform(multi_, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        auto it = transfers_.find(easy);
        if (it == transfers_.end()) continue;
        Done done = std::move(it->second);
        transfers_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        done(result);
        curl_easy_cleanup(easy);
      }
      long curlWait = -1;
      curl_multi_timeout(multi_, &curlWait);
      if (curlWait >= 0) wait = std::min(wait, std::chrono::milliseconds(curlWait));
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::multimap<Clock::time_point, std::function<void()>> timers_;  // FIFO within one deadline
  bool stop_ = false;
  std::map<CURL*, Done> transfers_;  // worker thread only
  std::thread thread_;
};

// The roots every transfer is given, as one file: the system's bundle, or with an extra
// authority the two as one in-memory file. libcurl's GnuTLS backend reads its roots afresh for
// every transfer, and unless told otherwise also every file of the system's certificate folder,
// which holds the same roots again: that folder alone cost well over 100 ms on the start path.
struct TokenSupply::TrustBundle {
  UniqueFd fd;
  std::string path;

  // None when the system's bundle is missing (transfers then keep libcurl's own defaults) or
  // the extra authority cannot be read.
  static std::shared_ptr<const TrustBundle> make(const std::string& extraCaFile) {
    std::string system = kSystemCaBundle;
    if (std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init()); probe) {
      char* named = nullptr;
      if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &named) == CURLE_OK && named)
        system = named;
    }
    auto bundle = std::make_shared<TrustBundle>();
    if (extraCaFile.empty()) {
      if (::access(system.c_str(), R_OK) != 0) return nullptr;
      bundle->path = system;
      return bundle;
    }
    const auto roots = readAll(system);
    const auto extra = readAll(extraCaFile);
    if (!roots || roots->empty() || !extra) return nullptr;
    bundle->fd = UniqueFd(::memfd_create("veskar-token-roots", MFD_CLOEXEC));
    if (!bundle->fd) return nullptr;
    const std::string all = *roots + "\n" + *extra;
    for (std::size_t done = 0; done < all.size();) {
      const ssize_t n = ::write(bundle->fd.get(), all.data() + done, all.size() - done);
      if (n <= 0) return nullptr;
      done += static_cast<std::size_t>(n);
    }
    bundle->path = "/proc/self/fd/" + std::to_string(bundle->fd.get());
    return bundle;
  }

  static std::optional<std::string> readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

namespace {

// One refill past the gate, carried across the worker's jobs.
struct Request {
  std::weak_ptr<TokenSupply::Work> work;
  TokenSupply::Executor coreQueue;
  std::shared_ptr<CoreController> core;
  TokenSupply::Inputs inputs;
  TokenSupply::Settings settings;
  // The transfers read their roots from it, and from nowhere else, when it is set.
  std::shared_ptr<const TokenSupply::TrustBundle> trust;
  bool armWatchdog = false;
  std::function<void(TokenSupply::Outcome)> finish;  // hops to the provider's queue
};

// State of one send: the response buffer and the flag only the watchdog sets.
struct Send {
  std::string body;
  std::string answer;
  bool finished = false;  // set by the watchdog: whatever this send answers is dropped
  bool running = false;   // its transfer has neither completed nor been cancelled
  bool overflow = false;
  std::unique_ptr<curl_slist, ListDeleter> headers;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* send = static_cast<Send*>(user);
  const size_t n = size * count;
  if (send->answer.size() + n > TokenExchange::maxAnswerBytes) {
    send->overflow = true;
    return 0;  // aborts the transfer
  }
  send->answer.append(data, n);
  return n;
}

int protectSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto& protect = *static_cast<const net::SocketProtector*>(user);
  // An unprotected socket would be routed into the tunnel it is meant to feed.
  if (!protect(fd)) {
    tokensLog().error("token request: cannot keep the socket out of the tunnel");
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

void warmResolver(const std::string& url) {
  CURLU* parsed = curl_url();
  char* host = nullptr;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string name(host);
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), "443", &hints, &result) == 0) ::freeaddrinfo(result);
  }
  curl_free(host);
  curl_url_cleanup(parsed);
}

std::unique_ptr<CURL, EasyDeleter> makeEasy(const Request& request, Send& send) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  const auto& s = request.settings;
  curl_easy_setopt(e, CURLOPT_URL, request.inputs.tokensURL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, send.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, send.headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &send);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.trust) {
    curl_easy_setopt(e, CURLOPT_CAINFO, request.trust->path.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else if (!s.extraCaFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, s.extraCaFile.c_str());
    // A missing system store would fail every transfer; the extra authority still counts.
    if (::access(kSystemCaDir, R_OK | X_OK) == 0) curl_easy_setopt(e, CURLOPT_CAPATH, kSystemCaDir);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(toMillis(s.resourceTimeout).count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(s.requestTimeout)));
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &protectSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &request.settings.protect);
  return easy;
}

void tryKey(std::shared_ptr<Request> request, std::size_t index);

void readAnswer(const std::shared_ptr<Request>& request, std::size_t index, const Send& send,
                CURLcode result, CURL* easy, const std::shared_ptr<TokenBatch>& batch) {
  if (result != CURLE_OK) return request->finish(TokenSupply::Outcome::transport());
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    auto added = batch->finalize_into(
        *request->core,
        utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(send.answer.data()),
                             send.answer.size())));
    if (!added) return request->finish(TokenSupply::Outcome::refused("bad_response"));
    return request->finish(TokenSupply::Outcome::added(*added));
  }
  const auto code = TokenExchange::errorCode(send.answer);
  if (TokenExchange::triesNextKey(status, code)) {
    if (auto work = request->work.lock())
      work->post([request, index] { tryKey(request, index + 1); });
    return;
  }
  request->finish(TokenExchange::refusal(status, code));
}

void sendRequest(std::shared_ptr<Request> request, std::size_t index,
                 std::shared_ptr<TokenBatch> batch, bool watchdog) {
  auto work = request->work.lock();
  if (!work) return;
  auto send = std::make_shared<Send>();
  send->body = batch->wire_request_json();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  std::string authorization = "Authorization: Bearer ";
  authorization += request->inputs.credential.reveal();
  headers = curl_slist_append(headers, authorization.c_str());
  secure_clear(authorization);
  send->headers.reset(headers);
  auto easy = makeEasy(*request, *send);
  if (!easy || !headers) return request->finish(TokenSupply::Outcome::transport());
  CURL* handle = easy.release();
  send->running = true;
  work->start(handle, [request, index, send, batch, handle](CURLcode result) {
    send->running = false;
    if (send->finished) return;
    readAnswer(request, index, *send, result, handle, batch);
  });
  if (!watchdog) return;
  work->after(request->settings.stallAfter, [request, index, send, batch, handle] {
    auto work = request->work.lock();
    // The handle is looked at only while its send runs: a finished one's memory may already
    // belong to the next send.
    if (!work || send->finished || !send->running) return;
    curl_off_t sent = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (!StartGate::shouldRestartRequest(sent, true, false)) return;
    send->finished = true;
    send->running = false;
    work->cancel(handle);
    tokensLog().info("token request: nothing sent yet, starting over on a new connection");
    sendRequest(request, index, batch, false);
  });
}

void tryKey(std::shared_ptr<Request> request, std::size_t index) {
  if (index >= request->inputs.issuerKeys.size())
    return request->finish(TokenSupply::Outcome::refused("no_issuer_key"));
  auto batch = TokenBatch::create(request->inputs.issuerKeys[index], TokenSupply::batchSize);
  if (!batch) {
    if (auto work = request->work.lock())
      work->post([request, index] { tryKey(request, index + 1); });
    return;
  }
  warmResolver(request->inputs.tokensURL);
  sendRequest(request, index, std::move(batch).value(), request->armWatchdog);
}

}  // namespace

std::shared_ptr<TokenSupply> TokenSupply::create(Executor coreQueue,
                                                 std::shared_ptr<TokenCache> cache,
                                                 std::shared_ptr<keychain::Keychain> keychain,
                                                 Settings settings) {
  initCurlOnce();
  std::shared_ptr<TokenSupply> supply(new TokenSupply());
  supply->coreQueue_ = std::move(coreQueue);
  supply->cache_ = std::move(cache);
  supply->keychain_ = std::move(keychain);
  if (!settings.clock) settings.clock = std::make_shared<SystemClock>();
  if (!settings.protect) settings.protect = &net::protect_socket;
  supply->trust_ = TrustBundle::make(settings.extraCaFile);
  supply->settings_ = std::move(settings);
  supply->work_ = std::make_shared<Work>();
  return supply;
}

TokenSupply::~TokenSupply() = default;

void TokenSupply::refill(std::shared_ptr<CoreController> core,
                         const std::optional<ValueDictionary>& options, bool armWatchdog,
                         Completion completion) {
  if (inFlight_ || (core && core->access_token_count() > enoughTokens) ||
      settings_.clock->now() < notBefore_) {
    return completion(Outcome::skipped());
  }
  auto in = keychain_ ? inputs(options, currentCredential(*keychain_)) : std::nullopt;
  if (!in || !core) return completion(Outcome::unavailable());
  inFlight_ = true;

  auto request = std::make_shared<Request>();
  request->work = work_;
  request->coreQueue = coreQueue_;
  request->core = std::move(core);
  request->inputs = std::move(*in);
  request->settings = settings_;
  request->trust = trust_;
  request->armWatchdog = armWatchdog;
  // Called once, on the worker; the request's last reference may die there, the supply's not.
  request->finish = [weak = weak_from_this(), queue = coreQueue_,
                     completion = std::move(completion)](Outcome outcome) mutable {
    auto self = weak.lock();
    if (!self) return;
    queue([self = std::move(self), outcome = std::move(outcome),
           completion = std::move(completion)]() mutable {
      self->finish(std::move(outcome), std::move(completion));
    });
  };
  work_->post([request] { tryKey(request, 0); });
}

void TokenSupply::finish(Outcome outcome, Completion completion) {
  inFlight_ = false;
  notBefore_ = settings_.clock->now() + TokenExchange::backoff(outcome);
  if (outcome.kind == Outcome::Case::refused) {
    if (outcome.code == "unauthorized" && cache_) cache_->clear();
    tokensLog().info("token refill refused: " + outcome.code);
  } else if (outcome.kind == Outcome::Case::transport) {
    tokensLog().info("token refill: control plane unreachable");
  }
  completion(std::move(outcome));
}

std::optional<std::string> TokenSupply::reason(const std::optional<Outcome>& outcome) {
  return TokenExchange::reason(outcome);
}

std::optional<SecretString> TokenSupply::currentCredential(keychain::Keychain& keychain) {
  auto stored = SystemKeychainSecrets::read(keychain, TokenExchange::credentialService);
  if (!stored) return std::nullopt;
  return TokenExchange::credential(stored->reveal());
}

std::optional<TokenSupply::Inputs> TokenSupply::inputs(
    const std::optional<ValueDictionary>& options, std::optional<SecretString> credential) {
  if (!options || options->empty()) return std::nullopt;
  const auto base = options->find("apiBaseURL");
  if (base == options->end() || !base->second.isString()) return std::nullopt;
  auto url = TokenExchange::tokensURL(*base->second.asString());
  if (!url) return std::nullopt;
  const auto keys = options->find("issuerKeys");
  if (keys == options->end() || !keys->second.isData()) return std::nullopt;
  const Bytes& data = *keys->second.asData();
  auto list = TokenExchange::issuerKeys(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!list || list->empty() || !credential) return std::nullopt;
  return Inputs{std::move(*url), std::move(*list), std::move(*credential)};
}

}  // namespace veskar
