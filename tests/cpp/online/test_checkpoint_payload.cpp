/*
 * Pins the binary Prax payload that write_prax produces and read_prax<State> accepts for CUSUM,
 * Page-Hinkley and BOCPD states. One CUSUM state is checked byte for byte. The other tests check
 * sizes over each mix of optional fields and list contents, bit-exact doubles, and the exact
 * InvalidInput message for truncated input, bad tag bytes, a bad variant index and list counts far
 * beyond the data. Integers and doubles are fixed-width little-endian, options and bools take one
 * byte, and each list starts with an 8-byte count; bytes after a complete state are left unread.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "online/checkpoint_payload.hpp"

namespace lunor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The layout's worked example: t 3, score 0.5, steps_since_alert 3, a fresh
// gate with threshold 1.0.
CusumState example_cusum() {
  CusumState s;
  s.t = 3;
  s.score = 0.5;
  s.steps_since_alert = 3;
  // The fresh gate is armed, so byte 121 is 1 and the last_alert_t tag at 122 stays 0.
  s.alert_gate = AlertGateState::fresh(AlertPolicy{1.0, 0.0, 0, 0});
  return s;
}

// A BOCPD state with two run-length entries whose optional parts each follow one flag: the
// watermark adds 8 bytes, the pending event 24 and the last alert time 8.
BocpdState bocpd_with(bool watermark, bool pending, bool last_alert) {
  BocpdState s;
  s.t = 9;
  if (watermark) s.watermark_ns = -7;
  s.log_run_probs = {-0.5, -1.0};
  s.run_stats = {GaussianStats{1, 2.0, 4.0}, GaussianStats{2, 3.0, 5.0}};
  if (pending) s.pending_events = {PendingEvent{1.5, 4, 0}};
  // One past the only pending event's arrival number 0, or 0 with an empty buffer.
  s.next_arrival_seq = pending ? 1 : 0;
  // The gate is disarmed exactly when a last alert time is set.
  s.alert_gate = AlertGateState{AlertPolicy{0.5, 0.1, 2, 3}, !last_alert, std::nullopt};
  if (last_alert) s.alert_gate.last_alert_t = 8;
  return s;
}

template <class State>
void expect_read_fails(const Bytes& bytes, const std::string& text) {
  const auto r = read_prax<State>(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), text);
}

TEST(PraxPayload, CusumLayoutIsExact) {
  const Bytes b = write_prax(example_cusum());
  // 8 for t, 1 watermark tag, 48 for six counters, 8 score, 8 steps_since_alert, 8 pending count
  // at 73, 8 zero bytes at 81..88, 32 for the policy from 89, 1 armed, 1 last_alert_t tag.
  ASSERT_EQ(b.size(), 123u);
  Bytes expected(123, 0);
  expected[0] = 3;                                          // t
  // 0.5 is 0x3FE0 followed by six zero bytes, so written little-endian only bytes 63 and 64 are
  // nonzero; 1.0 likewise gives 0xF0, 0x3F at 95 and 96.
  expected[63] = 0xE0, expected[64] = 0x3F;                 // score 0.5 at 57..64
  expected[65] = 3;                                         // steps_since_alert
  expected[95] = 0xF0, expected[96] = 0x3F;                 // threshold 1.0 at 89..96
  expected[121] = 1;                                        // armed
  EXPECT_EQ(b, expected);
  EXPECT_EQ(*read_prax<CusumState>(b), example_cusum());
}

TEST(PraxPayload, SizesFollowTheFormulasForEveryOptionalCombination) {
  for (int mask = 0; mask < 8; ++mask) {
    const bool w = mask & 1, p = mask & 2, a = mask & 4;
    SCOPED_TRACE(mask);
    const BocpdState b = bocpd_with(w, p, a);
    // Mask 7 gives 123 + 8 + 16 + 56 + 24 + 8 = 235, checked after the loop; the fixed 16 and 56
    // are the two probabilities and the two Gaussian statistics at 28 bytes each.
    EXPECT_EQ(write_prax(b).size(), 123 + 8 * w + 16 + 56 + 24 * p + 8 * a);
    EXPECT_EQ(*read_prax<BocpdState>(write_prax(b)), b);

    CusumState c = example_cusum();
    PageHinkleyState ph;
    ph.t = ph.n = 5;
    ph.running_mean = 2.5;
    ph.cumulative_sum = -1.0;
    ph.cumulative_min = -2.0;
    for (auto* head : {&c.watermark_ns, &ph.watermark_ns}) {
      if (w) *head = 11;
    }
    if (p) c.pending_events = ph.pending_events = {PendingEvent{1.0, 2, 3}, PendingEvent{-1.0, -2, 4}};
    if (a) c.alert_gate.last_alert_t = ph.alert_gate.last_alert_t = 2;
    EXPECT_EQ(write_prax(c).size(), 123 + 8 * w + 48 * p + 8 * a);
    // Page-Hinkley's fixed part is 24 bytes longer than CUSUM's; two pending events add 48 to
    // either.
    EXPECT_EQ(write_prax(ph).size(), 147 + 8 * w + 48 * p + 8 * a);
    EXPECT_EQ(*read_prax<CusumState>(write_prax(c)), c);
    EXPECT_EQ(*read_prax<PageHinkleyState>(write_prax(ph)), ph);
  }
  EXPECT_EQ(write_prax(bocpd_with(true, true, true)).size(), 235u);
  EXPECT_EQ(write_prax(bocpd_with(false, false, false)).size(), 195u);
}

TEST(PraxPayload, StatisticsOfEachVariantRoundTrip) {
  BocpdState s = bocpd_with(false, false, false);
  s.log_run_probs = {0.0, -1.0, -2.0};
  s.run_stats = {GaussianStats{1, 0.5, 0.25}, PoissonStats{2, 7}, BernoulliStats{3, 2}};
  const Bytes b = write_prax(s);
  // Three probabilities take 24; the statistics take 28 for the Gaussian and 20 each for Poisson
  // and Bernoulli, variant index included.
  EXPECT_EQ(b.size(), 123u + 24 + 28 + 20 + 20);
  EXPECT_EQ(*read_prax<BocpdState>(b), s);
}

TEST(PraxPayload, NonFiniteAndNegativeZeroKeepTheirBits) {
  const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0x7FF8'0000'DEAD'BEEF});
  BocpdState s = bocpd_with(false, false, false);
  s.log_run_probs = {nan_with_payload, -kInf, kInf, -0.0};
  s.run_stats = {GaussianStats{1, kInf, nan_with_payload}, GaussianStats{0, -0.0, 0.0}, GaussianStats{},
                 GaussianStats{}};
  const auto back = read_prax<BocpdState>(write_prax(s));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->log_run_probs.size(), 4u);
  // NaN never equals itself, so doubles are compared as bit patterns; the signbit check catches
  // -0.0, which compares equal to 0.0.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->log_run_probs[i]), std::bit_cast<std::uint64_t>(s.log_run_probs[i]));
  }
  const auto& g0 = std::get<GaussianStats>(back->run_stats[0]);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(g0.sum_sq), std::bit_cast<std::uint64_t>(nan_with_payload));
  EXPECT_EQ(g0.sum, kInf);
  EXPECT_TRUE(std::signbit(std::get<GaussianStats>(back->run_stats[1]).sum));
}

TEST(PraxPayload, TruncatedPayloadFailsAndTrailingBytesAreIgnored) {
  const BocpdState s = bocpd_with(true, true, true);
  Bytes b = write_prax(s);
  // Cut 0 is empty input, 8 keeps t whole but loses the watermark tag, and size - 1 is one byte
  // short of the last tag.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{8}, b.size() / 2, b.size() - 1}) {
    SCOPED_TRACE(cut);
    expect_read_fails<BocpdState>(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)),
                                  "io error: unexpected end of file");
  }
  b.push_back(0xAB);
  b.push_back(0xCD);
  EXPECT_EQ(*read_prax<BocpdState>(b), s);
}

TEST(PraxPayload, BadTagsAndVariantIndexAreRefused) {
  const Bytes cusum = write_prax(example_cusum());
  struct Case {
    std::size_t offset;
    std::uint8_t byte;
    std::string text;
  };
  // 121 is the armed bool, 8 the watermark option tag and 122 the last_alert_t option tag.
  const Case cases[] = {
      {121, 2, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {121, 255, "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {8, 2, "tag for enum is not valid, found 2"},
      {122, 7, "tag for enum is not valid, found 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes b = cusum;
    b[c.offset] = c.byte;
    expect_read_fails<CusumState>(b, c.text);
  }

  // The first statistic's variant index sits after t, the watermark tag,
  // the counters and the probability list (8 + 1 + 48 + 8 + 16) and its count.
  Bytes b = write_prax(bocpd_with(false, false, false));
  // 81 + 8 = 89 is the low byte of the first statistic's variant index; 3 is one past the three
  // variants.
  b[81 + 8] = 3;
  expect_read_fails<BocpdState>(b, "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(PraxPayload, AHugeListCountRunsOutOfBytesWithoutReservingForIt) {
  Bytes b = write_prax(example_cusum());
  // The pending-event count at offset 73: 2^40 events claimed, none present.
  b[73 + 5] = 1;
  // Decoding must stop at end of input without first reserving room for the claimed count.
  expect_read_fails<CusumState>(b, "io error: unexpected end of file");

  BocpdState s = bocpd_with(false, false, false);
  Bytes probs = write_prax(s);
  // Byte 64 is the top byte of the count at 57..64, so the count becomes 0x10 shifted up 56 bits,
  // 2^60.
  probs[57 + 7] = 0x10;  // log_run_probs count far beyond the data
  expect_read_fails<BocpdState>(probs, "io error: unexpected end of file");
}

TEST(PraxPayload, EmptyListsTakeEightBytes) {
  BocpdState s;
  s.log_run_probs.clear();
  s.run_stats.clear();
  // A default BOCPD state with both lists cleared is also 123 bytes, since each empty list is its
  // 8-byte count alone.
  EXPECT_EQ(write_prax(s).size(), 123u);
  EXPECT_EQ(*read_prax<BocpdState>(write_prax(s)), s);
}

}  // namespace
}  // namespace lunor
