// WireGuard engine data path: sealing and opening 1280-byte packets, with the heap allocations
// each packet costs (the data path must make none).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "transport/wg/engine.h"

namespace {

// Replaces the global allocation operators with counting ones and drives two engines joined by a
// handshake through in-memory buffers. Each benchmark builds a Pair, then seals on the client or
// opens on the relay, and divides the allocations counted by the iterations. One fixed time is
// passed throughout, so no socket or clock takes part in the measured calls.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, so a zero size asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace veskar::wg {
namespace {

SecretKey random_key() {
  SecretKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

WgConfig config(const SecretKey& own, const SecretKey& peer, std::uint32_t index) {
  WgConfig c;
  c.private_key = own;
  c.peer_public_key = public_key_of(peer);
  c.sender_index = index;
  return c;
}

// A client and a relay engine with a confirmed session.
struct Pair {
  // The keys and now must stay declared above the engines: members are initialised in declaration
  // order, and both config calls read them.
  SecretKey client_key = random_key();
  SecretKey relay_key = random_key();
  Instant now = Clock::now();
  WgEngine client{config(client_key, relay_key, 1), now};
  WgEngine relay{config(relay_key, client_key, 2), now};
  std::vector<std::uint8_t> a = std::vector<std::uint8_t>(2048),
                            b = std::vector<std::uint8_t>(2048);

  // The initiation in a goes to the relay, its response in b to the client, and the client's reply
  // in a back to the relay. Each result's size cuts the 2048-byte buffer down to the bytes
  // written.
  Pair() {
    auto init = client.format_handshake_initiation(a, true, now);
    auto resp = relay.decapsulate(std::span(a).first(init.size), b, now);
    auto confirm = client.decapsulate(std::span(b).first(resp.size), a, now);
    relay.decapsulate(std::span(a).first(confirm.size), b, now);
  }
};

// Starts like an IPv4 header: version and header length in byte 0, total length big-endian in
// bytes 2 and 3, so 1280 gives 0x05, 0x00. size must be at least 4.
std::vector<std::uint8_t> packet(std::size_t size) {
  std::vector<std::uint8_t> p(size, 0x42);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  return p;
}

void BM_Encapsulate(benchmark::State& state) {
  Pair pair;
  const auto ip = packet(static_cast<std::size_t>(state.range(0)));
  // Read after the pair and the packet exist, so their allocations are left out.
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto r = pair.client.encapsulate(ip, pair.a, pair.now);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ip.size()));
}
BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(1280);

void BM_Decapsulate(benchmark::State& state) {
  Pair pair;
  const auto ip = packet(static_cast<std::size_t>(state.range(0)));
  // Sealed ahead so that only opening is measured; counters never repeat.
  std::vector<std::vector<std::uint8_t>> sealed;
  for (int i = 0; i < 4096; ++i) {
    auto r = pair.client.encapsulate(ip, pair.a, pair.now);
    sealed.emplace_back(pair.a.begin(), pair.a.begin() + r.size);
  }
  std::size_t next = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    // The relay refuses a counter it has already seen, so a used set is sealed again with new
    // counters instead of being replayed.
    if (next == sealed.size()) {
      state.PauseTiming();
      for (auto& s : sealed) {
        auto r = pair.client.encapsulate(ip, pair.a, pair.now);
        s.assign(pair.a.begin(), pair.a.begin() + r.size);
      }
      next = 0;
      state.ResumeTiming();
    }
    // Counted around this one call rather than over the loop, so resealing cannot add to the
    // figure.
    const std::size_t before = g_allocations.load();
    auto r = pair.relay.decapsulate(sealed[next++], pair.b, pair.now);
    allocations += g_allocations.load() - before;
    if (r.action != WgAction::WriteToTunnel) state.SkipWithError("packet not delivered");
  }
  state.counters["allocs_per_packet"] = benchmark::Counter(static_cast<double>(allocations) /
                                                           static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ip.size()));
}
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(1280);

}  // namespace
}  // namespace veskar::wg

BENCHMARK_MAIN();
