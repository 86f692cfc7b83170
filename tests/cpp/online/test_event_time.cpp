#include "online/event_time.hpp"

#include <gtest/gtest.h>

#include "online/scripted_detector.hpp"

namespace lunor {
namespace {

using testing::ScriptedDetector;

TEST(EventTime, OnTimeObservationApplies) {
  ScriptedDetector d(LateDataPolicy::reject(), AlertPolicy::bocpd_default());
  auto r = d.update(0.25, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(d.state.watermark_ns, std::optional<std::int64_t>(10));
}

}  // namespace
}  // namespace lunor
