// The never-null handle: a null pointer is refused where the handle is made,
// and no copy or move leaves a handle empty.

#include "core/not_null.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace {

using quarn_core::NotNull;
using Handle = NotNull<std::shared_ptr<int>>;

static_assert(!std::is_default_constructible_v<Handle>);
static_assert(!std::is_constructible_v<Handle, std::nullptr_t>);
static_assert(std::is_convertible_v<Handle, const std::shared_ptr<int>&>);
static_assert(std::is_constructible_v<NotNull<std::shared_ptr<const int>>, const Handle&>);

TEST(NotNullDeathTest, ANullPointerEndsTheProgramWhereTheHandleIsMade) {
  const std::shared_ptr<int> none;
  EXPECT_DEATH({ Handle h(none); }, "NotNull made from a null pointer");
  Handle h = std::make_shared<int>(1);
  EXPECT_DEATH({ h = std::shared_ptr<int>(); }, "NotNull made from a null pointer");
}

TEST(NotNull, AMovedFromHandleStillHoldsItsPointer) {
  Handle a = std::make_shared<int>(7);
  const Handle b = std::move(a);
  EXPECT_EQ(b.get(), a.get());  // NOLINT: the point is the moved-from handle
  EXPECT_EQ(*a, 7);
  Handle c = std::make_shared<int>(8);
  c = std::move(a);
  EXPECT_EQ(*a, 7);
  EXPECT_EQ(c.shared().use_count(), 3);
}

}  // namespace
