// The token client: the gate and bookkeeping on the provider's queue; batches, exchanges, the
// watchdog and answers on the worker queue, one thread running the exchanges' I/O.
#include "extension/token_supply.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "extension/https_post.h"
#include "extension/token_exchange.h"
#include "platform/log.h"
#include "shared/system_keychain_secrets.h"
#include "shared/token_cache.h"
#include "trust/token_batch.h"

namespace veskar {
namespace {

const log::Logger& tokensLog() {
  static const log::Logger logger("com.veskar.ios.tunnel", "tokens");
  return logger;
}

std::chrono::milliseconds toMillis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// The system's roots and the extra authority, for a supply given no configuration to share.
std::shared_ptr<const tls::ClientConfig> ownTlsConfig(const std::string& extraCaFile) {
  std::vector<std::string> extra;
  if (!extraCaFile.empty()) {
    std::ifstream in(extraCaFile, std::ios::binary);
    std::string pem(std::istreambuf_iterator<char>(in), {});
    if (in && !pem.empty()) extra.push_back(std::move(pem));
  }
  auto config = tls::client_config(tls::RootStore{true, std::move(extra)}, "http/1.1");
  return config.ok() ? std::move(config).value() : nullptr;
}

}  // namespace

// The worker queue: jobs, timers and every exchange's I/O in order on one thread, so a watchdog
// check and the answer of the send it watches never race. Only the supply owns it, and the
// worker's jobs hold neither the supply nor this (they reach the queue through its io_context,
// which the running thread itself keeps), so the last reference always goes on another thread
// and the worker is joined there, never left running past its supply.
struct TokenSupply::Work {
  Work() : io_(std::make_shared<asio::io_context>(1)), guard_(asio::make_work_guard(*io_)) {
    thread_ = std::thread([io = io_] {
      pthread_setname_np(pthread_self(), "veskar-tokens");
      io->run();
    });
  }
  ~Work() {
    guard_.reset();
    io_->stop();
    // Never on the worker while its jobs hold neither this nor the supply; should an owner ever
    // let go there, a worker left to end on its own beats std::terminate in the root service.
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  std::weak_ptr<asio::io_context> queue() const { return io_; }

 private:
  std::shared_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

namespace {

void post(const std::weak_ptr<asio::io_context>& queue, std::function<void()> job) {
  if (auto io = queue.lock()) asio::post(*io, std::move(job));
}

// One refill past the gate, carried across the worker's jobs.
struct Request {
  std::weak_ptr<asio::io_context> queue;  // the worker's; gone with the supply
  TokenSupply::Executor coreQueue;
  std::shared_ptr<CoreController> core;
  TokenSupply::Inputs inputs;
  TokenSupply::Settings settings;
  bool armWatchdog = false;
  std::function<void(TokenSupply::Outcome)> finish;  // hops to the provider's queue
};

// State of one send: its exchange (kept alive by its own I/O) and the flag only the watchdog sets.
struct Send {
  std::weak_ptr<HttpsPost> post;
  bool finished = false;  // set by the watchdog: whatever this send answers is dropped
};

void tryKey(std::shared_ptr<Request> request, std::size_t index);

void readAnswer(const std::shared_ptr<Request>& request, std::size_t index,
                const Result<HttpsPost::Response, HttpsPost::Failure>& result,
                const std::shared_ptr<TokenBatch>& batch) {
  if (!result.ok()) return request->finish(TokenSupply::Outcome::transport());
  const auto& answer = result.value();
  if (answer.status == 200) {
    auto added = batch->finalize_into(
        *request->core,
        utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(answer.body.data()),
                             answer.body.size())));
    if (!added) return request->finish(TokenSupply::Outcome::refused("bad_response"));
    return request->finish(TokenSupply::Outcome::added(*added));
  }
  const auto code = TokenExchange::errorCode(answer.body);
  if (TokenExchange::triesNextKey(answer.status, code)) {
    return post(request->queue, [request, index] { tryKey(request, index + 1); });
  }
  request->finish(TokenExchange::refusal(answer.status, code));
}

void sendRequest(std::shared_ptr<Request> request, std::size_t index,
                 std::shared_ptr<TokenBatch> batch, bool watchdog) {
  auto io = request->queue.lock();
  if (!io) return;
  auto target = HttpsTarget::parse(request->inputs.tokensURL);
  if (!target) return request->finish(TokenSupply::Outcome::transport());
  HttpsPost::Request post;
  post.target = std::move(*target);
  post.body = batch->wire_request_json();
  post.resolving = request->settings.resolving;
  post.headers = {{"Content-Type", "application/json"},
                  {"Accept", "application/json"},
                  {"Authorization", "Bearer " + std::string(request->inputs.credential.reveal())}};
  const auto& s = request->settings;
  HttpsPost::Limits limits;
  limits.total = toMillis(s.resourceTimeout);
  limits.idle = toMillis(std::max(1.0, s.requestTimeout));
  limits.maxBody = TokenExchange::maxAnswerBytes;
  auto send = std::make_shared<Send>();
  send->post = HttpsPost::start(
      io->get_executor(), s.tls, s.protect, std::move(post), limits,
      [request, index, send, batch](Result<HttpsPost::Response, HttpsPost::Failure> result) {
        if (send->finished) return;
        send->finished = true;
        readAnswer(request, index, result, batch);
      });
  if (!watchdog) return;
  auto timer = std::make_shared<asio::steady_timer>(*io, toMillis(s.stallAfter));
  timer->async_wait([timer, request, index, send, batch](const asio::error_code& ec) {
    if (ec) return;
    auto post = send->post.lock();
    if (send->finished || !post) return;
    if (!StartGate::shouldRestartRequest(static_cast<std::int64_t>(post->sent()), true, false))
      return;
    send->finished = true;
    post->cancel();
    tokensLog().info("token request: nothing sent yet, starting over on a new connection");
    sendRequest(request, index, batch, false);
  });
}

void tryKey(std::shared_ptr<Request> request, std::size_t index) {
  if (index >= request->inputs.issuerKeys.size())
    return request->finish(TokenSupply::Outcome::refused("no_issuer_key"));
  auto batch = TokenBatch::create(request->inputs.issuerKeys[index], TokenSupply::batchSize);
  if (!batch) return post(request->queue, [request, index] { tryKey(request, index + 1); });
  sendRequest(request, index, std::move(batch).value(), request->armWatchdog);
}

}  // namespace

std::shared_ptr<TokenSupply> TokenSupply::create(Executor coreQueue,
                                                 std::shared_ptr<TokenCache> cache,
                                                 std::shared_ptr<keychain::Keychain> keychain,
                                                 Settings settings) {
  std::shared_ptr<TokenSupply> supply(new TokenSupply());
  supply->coreQueue_ = std::move(coreQueue);
  supply->cache_ = std::move(cache);
  supply->keychain_ = std::move(keychain);
  if (!settings.clock) settings.clock = std::make_shared<SystemClock>();
  if (!settings.protect) settings.protect = &net::protect_socket;
  if (!settings.tls) settings.tls = ownTlsConfig(settings.extraCaFile);
  supply->settings_ = std::move(settings);
  supply->work_ = std::make_unique<Work>();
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
  request->queue = work_->queue();
  request->coreQueue = coreQueue_;
  request->core = std::move(core);
  request->inputs = std::move(*in);
  request->settings = settings_;
  request->armWatchdog = armWatchdog;
  // Called once, on the worker. The supply is only taken up on the provider's queue: a block
  // the queue drops on the worker must not hold the supply's last reference.
  request->finish = [weak = weak_from_this(), queue = coreQueue_,
                     completion = std::move(completion)](Outcome outcome) mutable {
    if (weak.expired()) return;
    queue([weak = std::move(weak), outcome = std::move(outcome),
           completion = std::move(completion)]() mutable {
      if (auto self = weak.lock()) self->finish(std::move(outcome), std::move(completion));
    });
  };
  post(work_->queue(), [request] { tryKey(request, 0); });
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
