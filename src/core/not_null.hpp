#pragma once
// A handle that is never null: a shared (or any nullable) pointer checked
// once, when it is made, so that everyone holding it reads it without a test.
// Made from a null pointer it ends the program: a null here is a fault of the
// code that builds the holder, not a state to recover from. A literal nullptr
// does not compile. Copying copies the pointer; there is no move that would
// leave the source empty, and no default.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace quarn_core {

template <class P>
class NotNull {
 public:
  template <class U>
    requires std::is_convertible_v<U, P>
  NotNull(U pointer) : p_(std::move(pointer)) {  // NOLINT: implicit, checked
    if (p_ == nullptr) {
      std::fputs("NotNull made from a null pointer\n", stderr);
      std::abort();
    }
  }
  template <class Q>
    requires std::is_convertible_v<const Q&, P>
  NotNull(const NotNull<Q>& other) : p_(other.shared()) {}  // NOLINT: implicit
  NotNull(std::nullptr_t) = delete;

  NotNull(const NotNull&) = default;
  NotNull& operator=(const NotNull&) = default;

  [[nodiscard]] const P& shared() const noexcept { return p_; }
  operator const P&() const noexcept { return p_; }  // NOLINT: implicit
  // Whatever the pointer itself converts to (a pointer to const, a weak one).
  template <class Q>
    requires(!std::is_same_v<Q, P> && std::is_convertible_v<const P&, Q>)
  operator Q() const {  // NOLINT: implicit
    return p_;
  }
  [[nodiscard]] auto get() const noexcept { return &*p_; }
  auto operator->() const noexcept { return &*p_; }
  decltype(auto) operator*() const noexcept { return *p_; }

 private:
  P p_;
};

}  // namespace quarn_core
