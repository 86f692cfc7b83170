// Shared helpers of the checkpoint tests: one traits type per detector kind
// and a seeded stream with late observations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "online/baseline_support.hpp"
#include "online/checkpoint.hpp"
#include "online/checkpoint_file.hpp"

namespace lunor::testing {

// Every kind below takes this one late-data policy, so the out-of-order arrivals from stream()
// meet the same reordering buffer and the same drop-oldest overflow in each detector's tests.
inline LateDataPolicy buffering() { return LateDataPolicy::reorder_by_timestamp(50, 4, OverflowPolicy::DropOldest); }

// Traits for one detector kind: the detector type, an id, a factory and its four checkpoint
// functions. A test written once over a Kind parameter then runs against each detector.
struct BocpdKind {
  using Detector = BocpdDetector;
  static constexpr std::string_view id = "bocpd";
  // A caller may pass another alert policy; the hazard, the run-length cap and the late-data
  // policy stay fixed.
  static Detector make(AlertPolicy alert = AlertPolicy{0.4, 0.05, 3, 2}) {
    BocpdConfig c;
    c.hazard = HazardSpec{*GeometricHazard::create(40.0)};
    c.max_run_length = 64;
    c.alert = alert;
    c.late_data = buffering();
    return make_detector<BocpdDetector>(c);
  }
  // These are function pointers deduced from the named functions, so a test calls Kind::save or
  // Kind::load_file without naming the detector.
  static constexpr auto save = save_bocpd_checkpoint;
  static constexpr auto load = load_bocpd_checkpoint;
  static constexpr auto save_file = save_bocpd_checkpoint_file;
  static constexpr auto load_file = load_bocpd_checkpoint_file;
};

struct CusumKind {
  using Detector = CusumDetector;
  static constexpr std::string_view id = "cusum";
  static Detector make(AlertPolicy alert = AlertPolicy{0.8, 0.1, 5, 3}) {
    return make_detector<CusumDetector>(cusum_config(0.25, 6.0, 0.0, buffering(), alert));
  }
  static constexpr auto save = save_cusum_checkpoint;
  static constexpr auto load = load_cusum_checkpoint;
  static constexpr auto save_file = save_cusum_checkpoint_file;
  static constexpr auto load_file = load_cusum_checkpoint_file;
};

struct PageHinkleyKind {
  using Detector = PageHinkleyDetector;
  static constexpr std::string_view id = "page_hinkley";
  static Detector make(AlertPolicy alert = AlertPolicy{0.8, 0.1, 5, 3}) {
    return make_detector<PageHinkleyDetector>(page_hinkley_config(0.05, 8.0, 0.0, buffering(), alert));
  }
  static constexpr auto save = save_page_hinkley_checkpoint;
  static constexpr auto load = load_page_hinkley_checkpoint;
  static constexpr auto save_file = save_page_hinkley_checkpoint_file;
  static constexpr auto load_file = load_page_hinkley_checkpoint_file;
};

// Observation i of a stream whose mean shifts every 70 steps; every ninth
// observation arrives up to 30 ns late, so some are buffered.
struct Arrival {
  double x;
  std::int64_t t_ns;
};
// Worked case: k in 0..69 has mean 0 and k in 70..139 has mean 3. Stamps are k * 10, so for k = 8
// the stamp 80 becomes 50, older than k = 7's stamp of 70. A non-zero offset continues the
// indices, means and stamps of an earlier call, but the noise restarts from the seed.
inline std::vector<Arrival> stream(std::size_t n, std::uint64_t seed, std::size_t offset = 0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<Arrival> out;
  for (std::size_t k = offset; k < offset + n; ++k) {
    const double mean = (k / 70) % 2 == 0 ? 0.0 : 3.0;
    const auto t = static_cast<std::int64_t>(k) * 10;
    out.push_back({mean + noise(rng), k % 9 == 8 ? t - 30 : t});
  }
  return out;
}

// The results of feeding `arrivals`, without the measured latency.
template <class Detector>
std::vector<OnlineStepResult> feed(Detector& d, const std::vector<Arrival>& arrivals) {
  std::vector<OnlineStepResult> out;
  for (const auto& a : arrivals) {
    auto r = step(d, a.x, a.t_ns);
    // A refused step records a non-fatal failure and ends the feed, so the returned prefix holds
    // only the steps the detector accepted.
    if (!r.ok()) {
      ADD_FAILURE() << r.error().display();
      break;
    }
    // The latency is measured on the clock; clearing it lets two equal runs compare equal.
    r->processing_latency_us.reset();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Byte-for-byte conversions, so checkpoint bytes can be read or edited as text.
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace lunor::testing
