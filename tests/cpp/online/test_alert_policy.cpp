#include "online/alert_policy.hpp"

#include <gtest/gtest.h>

namespace lunor {
namespace {

TEST(AlertPolicy, DefaultsValidate) {
  EXPECT_TRUE(AlertPolicy::bocpd_default().validate().ok());
  EXPECT_TRUE(AlertPolicy::baseline_default().validate().ok());
}

}  // namespace
}  // namespace lunor
