/*
 * Checks how a LunorError renders, how Result and Status pass the first error up through
 * LUNOR_ASSIGN and LUNOR_TRY, which missing-value policies each support level accepts, and how
 * ReproMode names are parsed.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/missing.hpp"
#include "core/repro.hpp"

using namespace lunor;

TEST(LunorError, DisplayTexts) {
  struct Case {
    LunorError err;
    const char* display;
  };
  // display() puts the kind's label and ": " before the message, even when the message is empty,
  // while cancelled() has no message and shows only its label.
  const Case cases[] = {
      {LunorError::invalid_input("bad"), "invalid input: bad"},
      {LunorError::invalid_input(""), "invalid input: "},
      {LunorError::numerical_issue("nan"), "numerical issue: nan"},
      {LunorError::not_supported("x"), "not supported: x"},
      {LunorError::resource_limit("budget"), "resource limit exceeded: budget"},
      {LunorError::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.display);
  EXPECT_EQ(LunorError::cancelled().message(), "");
}

namespace {
Result<int> half(int x) {
  if (x % 2 != 0) return LunorError::invalid_input("odd");
  return x / 2;
}
// quarter(8) halves to 4, then to 2. quarter(6) gets 3 from the first half and then fails on it,
// and the "odd" error is returned unchanged.
Result<int> quarter(int x) {
  LUNOR_ASSIGN(int h, half(x));
  LUNOR_ASSIGN(int q, half(h));
  return q;
}
Status check_positive(int x) {
  if (x <= 0) return LunorError::invalid_input("not positive");
  return {};
}
// Returns the first failing check. both(1, -1) passes a and fails on b.
Status both(int a, int b) {
  LUNOR_TRY(check_positive(a));
  LUNOR_TRY(check_positive(b));
  return {};
}
}  // namespace

TEST(Result, PropagatesFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_TRUE(both(1, 2).ok());
  EXPECT_EQ(both(1, -1).error().message(), "not positive");
}

// Ignore needs MaskAware support; the other pairs shown are accepted. The message names the
// policy, the support it needs and the support it got, and display() adds the invalid-input label.
TEST(Missing, Compatibility) {
  EXPECT_TRUE(check_missing_compatibility(MissingPolicy::Ignore, MissingSupport::MaskAware).ok());
  EXPECT_TRUE(check_missing_compatibility(MissingPolicy::Error, MissingSupport::Reject).ok());
  EXPECT_TRUE(check_missing_compatibility(MissingPolicy::Impute, MissingSupport::Reject).ok());
  EXPECT_TRUE(check_missing_compatibility(MissingPolicy::Drop, MissingSupport::NaNIgnoreLossy).ok());
  auto e = check_missing_compatibility(MissingPolicy::Ignore, MissingSupport::Reject);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(),
            "invalid input: incompatible missing handling: policy=Ignore requires support=MaskAware, got support=Reject");
  auto e2 = check_missing_compatibility(MissingPolicy::Ignore, MissingSupport::NaNIgnoreLossy);
  EXPECT_EQ(e2.error().message(),
            "incompatible missing handling: policy=Ignore requires support=MaskAware, got support=NaNIgnoreLossy");
}

TEST(ReproMode, StoredNames) {
  EXPECT_EQ(*repro_mode_from_name("Strict"), ReproMode::Strict);
  EXPECT_EQ(*repro_mode_from_name("Balanced"), ReproMode::Balanced);
  EXPECT_EQ(*repro_mode_from_name("Fast"), ReproMode::Fast);
  // Names must match exactly, case and spacing included. Each refusal quotes the bad text in
  // backticks and mentions Balanced.
  for (const char* bad : {"strict", "BALANCED", "", "fast "}) {
    auto r = repro_mode_from_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
    EXPECT_NE(r.error().message().find(std::string("`") + bad + "`"), std::string::npos);
    EXPECT_NE(r.error().message().find("Balanced"), std::string::npos);
  }
  // Every mode's name must parse back to that mode.
  for (auto m : {ReproMode::Strict, ReproMode::Balanced, ReproMode::Fast}) {
    EXPECT_EQ(*repro_mode_from_name(repro_mode_name(m)), m);
  }
}
