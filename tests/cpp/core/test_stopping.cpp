/*
 * Tests the stopping rules, which are a known change count, a single penalty, or a list of
 * penalties, through their debug text, validation messages, penalty values and equality.
 * Validation messages are compared verbatim, including how non-finite and signed-zero penalty
 * values are printed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/stopping.hpp"

using namespace lunor;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Wraps a value as a manual penalty so the tables can mix it with BIC and AIC.
Penalty manual(double v) { return PenaltyManual{v}; }
}  // namespace

// Manual values print like the debug number text: integral values keep a trailing .0, while 1e16
// and 1.5e-5 switch to exponent form.
TEST(Stopping, DebugText) {
  struct Case {
    Stopping s;
    const char* text;
  };
  const Case cases[] = {
      {StoppingKnownK{3}, "KnownK(3)"},
      {StoppingPenalized{PenaltyBIC{}}, "Penalized(BIC)"},
      {StoppingPenalized{PenaltyAIC{}}, "Penalized(AIC)"},
      {StoppingPenalized{manual(2.5)}, "Penalized(Manual(2.5))"},
      {StoppingPenalized{manual(10)}, "Penalized(Manual(10.0))"},
      {StoppingPenalized{manual(1e16)}, "Penalized(Manual(1e16))"},
      {StoppingPenalized{manual(1.5e-5)}, "Penalized(Manual(1.5e-5))"},
      {StoppingPenaltyPath{{PenaltyBIC{}, manual(10)}}, "PenaltyPath([BIC, Manual(10.0)])"},
      {StoppingPenaltyPath{{}}, "PenaltyPath([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(stopping_debug(c.s), c.text);
}

// A path is checked entry by entry and reports only the first bad entry, with that entry's own
// message nested after an invalid input: prefix; the NaN at index 1 is reported and the -1 after
// it is not. Negative zero is rejected like zero and prints as -0, while the smallest subnormal
// passes.
TEST(Stopping, Validation) {
  struct Case {
    Stopping s;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {StoppingKnownK{0}, "Stopping::KnownK requires k >= 1; got 0"},
      {StoppingKnownK{1}, nullptr},
      {StoppingPenalized{PenaltyBIC{}}, nullptr},
      {StoppingPenalized{manual(-0.0)}, "Penalty::Manual requires a finite value > 0.0; got -0"},
      {StoppingPenalized{manual(0.0)}, "Penalty::Manual requires a finite value > 0.0; got 0"},
      {StoppingPenalized{manual(-1)}, "Penalty::Manual requires a finite value > 0.0; got -1"},
      {StoppingPenalized{manual(kInf)}, "Penalty::Manual requires a finite value > 0.0; got inf"},
      {StoppingPenalized{manual(5e-324)}, nullptr},
      {StoppingPenaltyPath{{}}, "Stopping::PenaltyPath requires a non-empty penalty list; got length 0"},
      {StoppingPenaltyPath{{PenaltyBIC{}, manual(kNaN), manual(-1)}},
       "Stopping::PenaltyPath[1] is invalid: invalid input: Penalty::Manual requires a finite value > 0.0; got NaN"},
      {StoppingPenaltyPath{{PenaltyAIC{}, manual(-1)}},
       "Stopping::PenaltyPath[1] is invalid: invalid input: Penalty::Manual requires a finite value > 0.0; got -1"},
      {StoppingPenaltyPath{{PenaltyAIC{}, PenaltyAIC{}}}, nullptr},
  };
  for (const auto& c : cases) {
    // Labels each failure with the rule's debug text.
    SCOPED_TRACE(stopping_debug(c.s));
    auto st = validate_stopping(c.s);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

// BIC gives ln(n) times the effective parameters and AIC twice them, so AIC with 3 gives 6
// whatever n is, and BIC with n=1 gives 0 because ln 1 is 0. A manual value is checked before n,
// and n before the parameter count: e1 and e2 both pass zeros but report different errors.
TEST(Stopping, PenaltyValues) {
  EXPECT_EQ(*penalty_value_from_effective_params(PenaltyBIC{}, 100, 2), std::log(100.0) * 2.0);
  EXPECT_EQ(*penalty_value_from_effective_params(PenaltyAIC{}, 7, 3), 6.0);
  EXPECT_EQ(*penalty_value_from_effective_params(manual(2.5), 1, 1), 2.5);
  EXPECT_EQ(*penalty_value_from_effective_params(PenaltyBIC{}, 1, 4), 0.0);

  auto e1 = penalty_value_from_effective_params(manual(kInf), 0, 0);
  EXPECT_EQ(e1.error().message(), "Penalty::Manual requires a finite value > 0.0; got inf");
  auto e2 = penalty_value_from_effective_params(PenaltyBIC{}, 0, 0);
  EXPECT_EQ(e2.error().message(), "penalty_value_from_effective_params requires n >= 1; got n=0");
  auto e3 = penalty_value_from_effective_params(PenaltyAIC{}, 5, 0);
  EXPECT_EQ(e3.error().message(), "penalty_value_from_effective_params requires effective_params >= 1; got 0");
}

// Equality goes by variant and by each penalty in order: 1 and 1.0 are the same double, a
// reordered path differs, and a NaN manual value is unequal to itself.
TEST(Stopping, Equality) {
  const Stopping a = StoppingPenaltyPath{{manual(1), PenaltyBIC{}}};
  const Stopping b = StoppingPenaltyPath{{manual(1.0), PenaltyBIC{}}};
  const Stopping c = StoppingPenaltyPath{{PenaltyBIC{}, manual(1)}};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(Stopping(StoppingPenalized{manual(kNaN)}), Stopping(StoppingPenalized{manual(kNaN)}));
  EXPECT_EQ(Stopping(StoppingKnownK{2}), Stopping(StoppingKnownK{2}));
  EXPECT_NE(Stopping(StoppingKnownK{2}), Stopping(StoppingKnownK{3}));
  EXPECT_NE(Stopping(StoppingPenalized{PenaltyAIC{}}), Stopping(StoppingPenaltyPath{{PenaltyAIC{}}}));
}
