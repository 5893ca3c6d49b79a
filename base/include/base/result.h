#pragma once
// A value or an error text. Operations return it; commands hand the text to the interface unchanged.
#include <fmt/format.h>

#include <optional>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace fw {

struct Err {
  std::string text;
};

template <class... Args>
Err err(fmt::format_string<Args...> f, Args&&... args) {
  return Err{fmt::format(f, std::forward<Args>(args)...)};
}
inline Err err(std::string text) { return Err{std::move(text)}; }

// Thrown by Result::value() on an error; carries the error text.
class BadResultAccess : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT(implicit)
  // From anything a T can be made of.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Err> && std::is_constructible_v<T, U &&>)
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT(implicit)
  // From the result of another type whose value converts.
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U &&>)
  Result(Result<U>&& other)  // NOLINT(implicit)
      : v_(other.ok() ? std::variant<T, Err>(std::in_place_index<0>, T(std::move(other).value()))
                      : std::variant<T, Err>(std::in_place_index<1>, std::move(other).take_error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Err take_error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const {
    if (!ok()) throw BadResultAccess(std::get<1>(v_).text);
  }
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.text)) {}  // NOLINT(implicit)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (error_) throw BadResultAccess(*error_);
  }
  const std::string& error() const { return *error_; }
  Err take_error() && { return Err{std::move(*error_)}; }

 private:
  std::optional<std::string> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace fw

// Propagates the error of a Result expression from the enclosing function.
#define FW_TRY(expr)                                          \
  do {                                                        \
    auto&& fw_try_r_ = (expr);                                \
    if (!fw_try_r_.ok()) return std::move(fw_try_r_).take_error(); \
  } while (0)

// Binds the value of a Result expression or returns its error.
#define FW_TRY_ASSIGN(decl, expr)                             \
  auto FW_CONCAT_(fw_r_, __LINE__) = (expr);                  \
  if (!FW_CONCAT_(fw_r_, __LINE__).ok())                      \
    return std::move(FW_CONCAT_(fw_r_, __LINE__)).take_error(); \
  decl = std::move(FW_CONCAT_(fw_r_, __LINE__)).value()
#define FW_CONCAT_(a, b) FW_CONCAT2_(a, b)
#define FW_CONCAT2_(a, b) a##b
