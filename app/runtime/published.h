// A published value: every assignment, equal or not, runs the observers afterwards with the
// previous value, in the order they were added. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace veskar::app {

template <class T>
class Published {
 public:
  using Observer = std::function<void(const T& previous)>;
  using Token = std::uint64_t;

  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }

  void set(T value) {
    T previous = std::exchange(value_, std::move(value));
    // Observers may add or remove observers; walk a copy of the keys.
    std::vector<Token> tokens;
    for (const auto& [token, _] : observers_) tokens.push_back(token);
    for (Token token : tokens) {
      auto it = observers_.find(token);
      if (it != observers_.end()) {
        auto observer = it->second;
        observer(previous);
      }
    }
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  Token observe(Observer observer) {
    observers_.emplace(++next_, std::move(observer));
    return next_;
  }
  void unobserve(Token token) { observers_.erase(token); }

 private:
  T value_{};
  std::map<Token, Observer> observers_;
  Token next_ = 0;
};

}  // namespace veskar::app
