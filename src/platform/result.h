/*
 * Carries either a value or an error back to the caller: fail() wraps the error in Unexpected, and
 * a return statement then converts that to the Result the function declares. Callers test ok()
 * before they touch value() or error().
 */
#pragma once
// A small value-or-error type (g++ 12 has no std::expected). Expected failures travel as
// values; no exception crosses a module or thread boundary.
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

namespace bf {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Chosen by index rather than by type, so T and E may be the same type.
  template <class F>
  Result(Unexpected<F> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // No stored error means success, so `return {};` reports success.
  Result() = default;
  template <class F>
  Result(Unexpected<F> u) : e_(E(std::move(u.error))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only after a failure: dereferencing the empty optional is undefined behaviour.
  const E& error() const { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace bf
