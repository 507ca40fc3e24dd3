// Token batch costs on the client: building a 16-token blinded request, and finalising the
// issuer's answer into a controller's pool, for 2048- and 4096-bit issuer keys.
#include <benchmark/benchmark.h>

#include "trust/testing/test_issuer.h"
#include "trust/token_batch.h"

namespace veskar {
namespace {

// Times the two halves of the token exchange separately for each key size. BuildRequest measures
// TokenBatch::create on a key generated beforehand, while Finalize prepares a batch and the
// issuer's answer with the clock paused and times just finalize_into.
constexpr std::uint32_t kBatchSize = 16;  // what the extension asks for

struct QuietHooks final : PlatformHooks {
  void set_network_settings(std::optional<NetworkSettings>) override {}
  void state_changed(CoreState, bool) override {}
  bool protect_socket(int) override { return true; }
  void log(LogLevel, std::string) override {}
};

// The keys are function-local statics, so the first call generates both, whichever size it asks
// for, and later calls cost nothing. A bits value other than 2048 yields the 4096-bit key.
const testing::TestIssuer& issuer(int bits) {
  static const auto k2048 = testing::TestIssuer::generate(2048);
  static const auto k4096 = testing::TestIssuer::generate(4096);
  return bits == 2048 ? k2048 : k4096;
}

void BuildRequest(benchmark::State& state) {
  const auto json = issuer(static_cast<int>(state.range(0))).issuer_key_json();
  for (auto _ : state) {
    auto batch = TokenBatch::create(json, kBatchSize);
    if (!batch) state.SkipWithError("batch creation failed");
    benchmark::DoNotOptimize(batch);
  }
}

void Finalize(benchmark::State& state) {
  const auto& key = issuer(static_cast<int>(state.range(0)));
  const auto json = key.issuer_key_json();
  auto controller = CoreController::create(std::make_shared<QuietHooks>(), false);
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = TokenBatch::create(json, kBatchSize).value();
    auto answer = key.respond(batch->wire_request_json()).value();
    state.ResumeTiming();
    auto added = batch->finalize_into(*controller, std::move(answer));
    if (!added) state.SkipWithError("finalisation failed");
    state.PauseTiming();
    // Draining the 16 tokens just added keeps the pool from growing with the iteration count, so
    // that every finalisation starts from the same pool size.
    controller->take_access_tokens(kBatchSize);
    state.ResumeTiming();
  }
}

BENCHMARK(BuildRequest)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(Finalize)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veskar

BENCHMARK_MAIN();
