#pragma once
// Results: a value or one complete, user-readable sentence.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// The failure of a Result: `return fail("Could not do it.");`
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

inline Status ok() { return {}; }

// f(value) -> Result<U>; a failure passes through unchanged.
template <class T, class F>
auto and_then(Result<T>&& r, F&& f) -> decltype(f(std::move(*r))) {
  if (!r) return std::unexpected<std::string>(std::move(r).error());
  return f(std::move(*r));
}

// f(value) -> U; gives Result<U>.
template <class T, class F>
auto map(Result<T>&& r, F&& f) -> Result<std::invoke_result_t<F, T&&>> {
  if (!r) return std::unexpected<std::string>(std::move(r).error());
  if constexpr (std::is_void_v<std::invoke_result_t<F, T&&>>) {
    f(std::move(*r));
    return {};
  } else {
    return f(std::move(*r));
  }
}

// f(sentence) -> std::string; rewrites the failure's sentence.
template <class T, class F>
Result<T> map_error(Result<T>&& r, F&& f) {
  if (r) return std::move(r);
  return std::unexpected<std::string>(f(std::move(r).error()));
}

}  // namespace platform

#define ORVANE_CONCAT_INNER(a, b) a##b
#define ORVANE_CONCAT(a, b) ORVANE_CONCAT_INNER(a, b)

// ORVANE_TRY(auto x, expr): binds the value of a Result or returns its failure from the
// enclosing function (which must itself return a Result or Status).
#define ORVANE_TRY(decl, expr) ORVANE_TRY_IMPL(decl, expr, ORVANE_CONCAT(orvane_try_, __COUNTER__))
#define ORVANE_TRY_IMPL(decl, expr, tmp)                                   \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected<std::string>(std::move(tmp).error()); \
  decl = std::move(*tmp)

// ORVANE_CHECK(expr): returns the failure of a Status from the enclosing function.
#define ORVANE_CHECK(expr) ORVANE_CHECK_IMPL(expr, ORVANE_CONCAT(orvane_check_, __COUNTER__))
#define ORVANE_CHECK_IMPL(expr, tmp) \
  auto tmp = (expr);                 \
  if (!tmp) return std::unexpected<std::string>(std::move(tmp).error())

// ORVANE_CO_CHECK(expr): the same inside a coroutine whose result is a Result or Status
// (`ORVANE_CO_CHECK(co_await std::move(task));`).
#define ORVANE_CO_CHECK(expr) ORVANE_CO_CHECK_IMPL(expr, ORVANE_CONCAT(orvane_co_check_, __COUNTER__))
#define ORVANE_CO_CHECK_IMPL(expr, tmp) \
  auto tmp = (expr);                    \
  if (!tmp) co_return std::unexpected<std::string>(std::move(tmp).error())
