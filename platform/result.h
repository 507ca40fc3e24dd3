// Result<T, E>: a value or a typed error, for code that must not throw across its interface.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace veskar {

// A distinct wrapper for errors, so that a Result whose T and E are the same type can still tell a
// returned value from a returned error.
template <class E>
struct Err {
  E error;
};

// err(e) converts to any Result<T, E> holding the error.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Lets a function returning Result<std::string, E> return a string literal directly. Result and
  // T themselves are excluded so that copies, moves and plain values go to their own constructors.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // The error may be of another type F, as long as E can be constructed from it.
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. With assertions compiled out, std::get throws std::bad_variant_access when
  // the error is held.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Chosen on a temporary or moved Result: the value can be moved out, not copied.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag beside a default-constructed error; E must
// therefore be default constructible.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> e) : error_(std::move(e.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& {
    assert(failed_);
    return error_;
  }

  // Compares the flag and the error. Successes carry the same E{}, so they are equal whenever E's
  // own comparison says so.
  bool operator==(const Result&) const = default;

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace veskar
