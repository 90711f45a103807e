// The shape arithmetic lifted out of model graphs: each operation as the runtime computes it, and
// nothing for operands it does not apply to.
#include "engine/onnx/size_program.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace alphacut {
namespace {

// A rank of 0 with one element makes a scalar, which Concat refuses where it takes a one-element
// list. The length of v is not checked against the rank.
SizeValue ints(std::vector<int64_t> v, int rank = 1) {
  SizeValue out;
  out.rank = rank;
  out.ints = std::move(v);
  return out;
}

SizeValue floats(std::vector<float> v) {
  SizeValue out;
  out.is_float = true;
  out.floats = std::move(v);
  return out;
}

// Program builder: each call appends a step and returns its index.
struct Builder {
  SizeProgram program;

  // The returned index is how later steps name this one, so inputs must be added before the step
  // that reads them. The step added last gives the program's result.
  size_t add(SizeStep step) {
    program.steps.push_back(std::move(step));
    return program.steps.size() - 1;
  }
  size_t constant(SizeValue v) {
    SizeStep step;
    step.constant = std::move(v);
    return add(std::move(step));
  }
  size_t op(SizeOp op, std::vector<size_t> inputs) {
    SizeStep step;
    step.op = op;
    step.inputs = std::move(inputs);
    return add(std::move(step));
  }
  size_t shape(size_t source) {
    SizeStep step;
    step.op = SizeOp::Shape;
    step.source = source;
    return add(std::move(step));
  }
  size_t cast(size_t input, bool to_float) {
    SizeStep step;
    step.op = SizeOp::Cast;
    step.inputs = {input};
    step.to_float = to_float;
    return add(std::move(step));
  }
};

// A Shape step's source picks an entry here: 0 for the first shape, 1 for the second.
const std::vector<std::vector<int64_t>> kShapes = {{1, 3, 481, 641}, {1, 4, 120, 160}};

// floor(H * ratio), floor(W * ratio), at least 1, as the exporters write the head's sizes.
TEST(SizeProgram, HeadSizesRoundDownAndKeepAtLeastOne) {
  Builder b;
  const size_t shape = b.shape(0);
  // Operands are data, starts, ends and axes: elements 2 and 3 of {1, 3, 481, 641} give {481,
  // 641}.
  const size_t hw = b.op(
      SizeOp::Slice, {shape, b.constant(ints({2})), b.constant(ints({4})), b.constant(ints({0}))});
  // The cast to float must come first, since Mul refuses mixed types and Floor refuses ints. At
  // ratio 0.375, 481 gives 180.375 and then 180, and 641 gives 240.375 and then 240.
  const size_t scaled =
      b.op(SizeOp::Floor, {b.op(SizeOp::Mul, {b.cast(hw, true), b.op(SizeOp::Ratio, {})})});
  // The one-element constant is spread over both sizes. At ratio 0.001 the floors are 0 and 0, and
  // Max lifts them to 1 before the cast back to int.
  const size_t size = b.cast(b.op(SizeOp::Max, {scaled, b.constant(floats({1.0f}))}), false);
  const size_t nc = b.op(
      SizeOp::Slice, {shape, b.constant(ints({0})), b.constant(ints({2})), b.constant(ints({0}))});
  b.op(SizeOp::Concat, {nc, size});
  struct Case {
    float ratio;
    std::vector<int64_t> expected;
  };
  for (const Case& c : {Case{0.375f, {1, 3, 180, 240}}, Case{1.0f, {1, 3, 481, 641}},
                        Case{0.001f, {1, 3, 1, 1}}, Case{0.25f, {1, 3, 120, 160}}}) {
    const auto v = evaluate(b.program, kShapes, c.ratio);
    ASSERT_TRUE(v) << c.ratio;
    EXPECT_FALSE(v->is_float);
    EXPECT_EQ(v->ints, c.expected) << c.ratio;
  }
}

TEST(SizeProgram, GatherUnsqueezeAndNegativeIndices) {
  Builder b;
  const size_t shape = b.shape(1);
  // Index -2 counts from the end of {1, 4, 120, 160} and gives 120. A scalar index yields a
  // scalar, so each result needs Unsqueeze before Concat can take it.
  const size_t h = b.op(SizeOp::Gather, {shape, b.constant(ints({-2}, 0))});
  const size_t w = b.op(SizeOp::Gather, {shape, b.constant(ints({3}, 0))});
  const size_t axes = b.constant(ints({0}));
  b.op(SizeOp::Concat, {b.op(SizeOp::Unsqueeze, {h, axes}), b.op(SizeOp::Unsqueeze, {w, axes})});
  const auto v = evaluate(b.program, kShapes, 0.25f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ints, (std::vector<int64_t>{120, 160}));
}

// Operands an operation does not apply to give nothing, never a guess.
TEST(SizeProgram, MismatchedOperandsGiveNothing) {
  struct Case {
    const char* what;
    SizeOp op;
    std::vector<SizeValue> operands;
  };
  const Case cases[] = {
      {"int times float", SizeOp::Mul, {ints({2}), floats({0.5f})}},
      {"lengths 2 and 3", SizeOp::Add, {ints({1, 2}), ints({1, 2, 3})}},
      {"division by zero", SizeOp::Div, {ints({4}), ints({0})}},
      {"floor of ints", SizeOp::Floor, {ints({4})}},
      {"gather out of range", SizeOp::Gather, {ints({1, 2}), ints({2}, 0)}},
      {"concat of a scalar", SizeOp::Concat, {ints({1}), ints({2}, 0)}},
  };
  for (const Case& c : cases) {
    Builder b;
    std::vector<size_t> inputs;
    // The operands become constant steps in their given order, so the operation under test is the
    // last step and its failure is the program's.
    for (const SizeValue& v : c.operands) inputs.push_back(b.constant(v));
    b.op(c.op, inputs);
    EXPECT_FALSE(evaluate(b.program, kShapes, 0.25f)) << c.what;
  }
  Builder unknown;
  // Only sources 0 and 1 have an entry in kShapes.
  unknown.shape(7);
  EXPECT_FALSE(evaluate(unknown.program, kShapes, 0.25f)) << "shape of an unknown tensor";
}

TEST(SizeProgram, CastToIntTruncatesTowardZero) {
  Builder b;
  // The negative value tells truncation from floor: -2.9 becomes -2, where floor would give -3.
  b.cast(b.constant(floats({2.9f, -2.9f, 180.0f})), false);
  const auto v = evaluate(b.program, kShapes, 0.25f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ints, (std::vector<int64_t>{2, -2, 180}));
}

}  // namespace
}  // namespace alphacut
