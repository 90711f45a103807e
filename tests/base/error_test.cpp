// Error chains, the AC_TRY macros and checked arithmetic.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/checked.h"

namespace alphacut {
namespace {

using Chain = std::vector<std::string>;

TEST(Error, ContextGoesInFrontAndCausesBehind) {
  // Each added context goes ahead of the chain built so far, so the last one added is what
  // message() returns.
  Error error = Error("root").with_context("middle").with_context("outer");
  EXPECT_EQ(error.chain(), (Chain{"outer", "middle", "root"}));
  EXPECT_EQ(error.message(), "outer");
  EXPECT_EQ(error.joined(), "outer: middle: root");

  // The other error's whole chain is appended, so "a", already in front of "b", keeps its place
  // there.
  Error combined = Error("top").with_cause(Error("b").with_context("a"));
  EXPECT_EQ(combined.chain(), (Chain{"top", "a", "b"}));
  EXPECT_EQ(Error("alone").joined(), "alone");
}

Result<int> parse_positive(int value) {
  if (value <= 0) return fail("value must be positive, got " + std::to_string(value));
  return value;
}

Result<int> doubled(int value) {
  // On failure the macro returns from this function, so the multiplication only ever sees an
  // unwrapped value: 4 gives 8, while -1 leaves with parse_positive's error.
  return AC_TRY(parse_positive(value)) * 2;
}

// Counts runs of the context expression, which must stay unevaluated when the wrapped call
// succeeds.
int context_evaluations = 0;
std::string counted_context() {
  ++context_evaluations;
  return "while doubling";
}

Result<int> doubled_with_context(int value) {
  return AC_TRY_CONTEXT(parse_positive(value), counted_context()) * 2;
}

Status check(int value) {
  // Used as a statement, the macro drops the int, and a failure crosses from Result<int> to Status
  // with its message intact.
  AC_TRY(parse_positive(value));
  return {};
}

TEST(ErrorMacros, TryPassesOnUnchangedAndContextIsLazy) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error().chain(), (Chain{"value must be positive, got -1"}));
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().message(), "value must be positive, got 0");

  context_evaluations = 0;
  EXPECT_EQ(doubled_with_context(3).value(), 6);
  EXPECT_EQ(context_evaluations, 0);
  EXPECT_EQ(doubled_with_context(0).error().chain(),
            (Chain{"while doubling", "value must be positive, got 0"}));
  EXPECT_EQ(context_evaluations, 1);
}

TEST(Checked, OverflowBecomesEmpty) {
  constexpr auto max64 = std::numeric_limits<int64_t>::max();
  constexpr auto min64 = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(checked_add<int64_t>(max64 - 1, 1), max64);
  EXPECT_EQ(checked_add<int64_t>(max64, 1), std::nullopt);
  EXPECT_EQ(checked_sub<int64_t>(min64, 1), std::nullopt);
  EXPECT_EQ(checked_mul<int64_t>(min64, -1), std::nullopt);
  // 65536 * 65535 is 2^32 - 65536 and still fits; one more 65536, as in the next case, reaches
  // 2^32 and gives an empty result.
  EXPECT_EQ(checked_mul<uint32_t>(65536u, 65535u), 4294901760u);
  EXPECT_EQ(checked_mul<uint32_t>(65536u, 65536u), std::nullopt);
  EXPECT_EQ(checked_sub<uint32_t>(0u, 1u), std::nullopt);
  EXPECT_EQ(checked_add<size_t>(std::numeric_limits<size_t>::max(), 1), std::nullopt);
}

}  // namespace
}  // namespace alphacut
