// The UDP relay's bookkeeping of peer sessions: one per peer key, at most 64, each with the time
// of its last datagram, and the periodic sweep that ends idle ones. No sockets, no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace veskar::extension {

// Sessions one relay holds at most; a datagram to one more peer is dropped.
inline constexpr std::size_t kUdpMaxSessions = 64;
// A session without traffic for longer than this is ended by the next sweep.
inline constexpr std::chrono::seconds kUdpSessionIdle{60};
// Sweep period, so an idle session ends between 60 and 75 s after its last datagram.
inline constexpr std::chrono::seconds kUdpSweepInterval{15};

template <class Session>
class UdpSessionBook {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    Session session;
    Time lastActive;
  };

  Entry* find(const std::string& key) {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool full() const { return entries_.size() >= kUdpMaxSessions; }
  Entry& add(const std::string& key, Session session, Time now) {
    return entries_.insert_or_assign(key, Entry{std::move(session), now}).first->second;
  }
  void remove(const std::string& key) { entries_.erase(key); }
  std::size_t size() const { return entries_.size(); }
  std::map<std::string, Entry>& entries() { return entries_; }
  // Keys whose last datagram is earlier than now minus the idle limit.
  std::vector<std::string> idle(Time now) const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_)
      if (entry.lastActive < now - kUdpSessionIdle) out.push_back(key);
    return out;
  }

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace veskar::extension
