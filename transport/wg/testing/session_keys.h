// Session keys for tests of the workers: distinct per (send, recv) pair, with matching indices,
// so a peer built with the pair swapped opens what this side seals.
#pragma once

#include <cstdint>

#include "transport/wg/noise.h"

namespace veskar::wg {

inline SessionKeys test_session_keys(std::uint8_t send, std::uint8_t recv) {
  SessionKeys k;
  k.send.mutable_bytes().front() = send;
  k.recv.mutable_bytes().front() = recv;
  k.local_index = send;
  k.remote_index = recv;
  return k;
}

}  // namespace veskar::wg
