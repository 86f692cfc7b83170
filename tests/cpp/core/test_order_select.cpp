// Selection of two ranks against a sorted copy: the values come back with
// the very bits of the sorted copy's elements, whatever the distribution (ties,
// signed zeros, infinities, subnormals, one radix bucket or many), on short
// lists (selected by comparison) and long ones (radix passes), contiguous or
// spaced, and among distances from a centre.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/counting_poll.hpp"
#include "core/execution_context.hpp"
#include "core/order_select.hpp"

using namespace lunor;
using lunor::order_select::kFewKeys;
using lunor::order_select::select_two;
using lunor::testing::CountingPoll;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Ascending IEEE total order, written independently of the keys under test.
bool total_before(double a, double b) {
  if (a < b) return true;
  if (b < a) return false;
  return std::signbit(a) && !std::signbit(b);
}

std::vector<double> sorted_copy(std::vector<double> v) {
  std::sort(v.begin(), v.end(), total_before);
  return v;
}

struct Distribution {
  std::string name;
  std::function<double(std::mt19937_64&, std::size_t)> draw;
};

std::vector<Distribution> distributions() {
  return {
      {"normal", [](std::mt19937_64& g, std::size_t) { return std::normal_distribution<double>(3.0, 2.0)(g); }},
      // Every key shares its top sixteen bits: one radix bucket holds all.
      {"one bucket", [](std::mt19937_64& g,
                        std::size_t) { return 1000.0 + std::uniform_real_distribution<double>(0.0, 1e-6)(g); }},
      {"all equal", [](std::mt19937_64&, std::size_t) { return 2.5; }},
      {"few values", [](std::mt19937_64& g, std::size_t) { return static_cast<double>(g() % 4) - 1.5; }},
      {"signed zeros", [](std::mt19937_64& g,
                          std::size_t) { return g() % 3 == 0 ? 1.0 : (g() % 2 == 0 ? 0.0 : -0.0); }},
      {"infinities and subnormals",
       [](std::mt19937_64& g, std::size_t) {
         switch (g() % 6) {
           case 0: return kInf;
           case 1: return -kInf;
           case 2: return std::numeric_limits<double>::denorm_min() * static_cast<double>(g() % 5);
           case 3: return -std::numeric_limits<double>::denorm_min();
           case 4: return std::numeric_limits<double>::max();
           default: return std::normal_distribution<double>()(g);
         }
       }},
      // Two far clusters: ranks on either side fall into different buckets.
      {"two clusters", [](std::mt19937_64& g, std::size_t i) {
         return (i % 2 == 0 ? -1e9 : 1e-9) * (1.0 + std::uniform_real_distribution<double>(0.0, 1e-3)(g));
       }},
      // Ascending values: each rank's bucket is narrow.
      {"ramp", [](std::mt19937_64&, std::size_t i) { return static_cast<double>(i) * 0.25 - 7.0; }},
  };
}

TEST(SelectTwo, MatchesTheSortedCopyBitForBit) {
  std::mt19937_64 g(5);
  PassPoll poll;
  for (const std::size_t m : {std::size_t{1}, std::size_t{2}, std::size_t{7}, kFewKeys, kFewKeys + 1,
                              std::size_t{3} * kFewKeys + 17, std::size_t{200003}}) {
    for (const Distribution& dist : distributions()) {
      std::vector<double> v(m);
      for (std::size_t i = 0; i < m; ++i) v[i] = dist.draw(g, i);
      std::shuffle(v.begin(), v.end(), g);
      const std::vector<double> before = v;
      const std::vector<double> want = sorted_copy(v);
      std::vector<std::pair<std::size_t, std::size_t>> ranks{
          {0, 0}, {0, m - 1}, {m - 1, m - 1}, {m / 2, m / 2}, {(m - 1) / 2, m / 2}, {m / 100, m - 1 - m / 100}};
      for (int r = 0; r < 6; ++r) {
        std::size_t a = g() % m;
        std::size_t b = g() % m;
        ranks.emplace_back(std::min(a, b), std::max(a, b));
      }
      for (const auto& [lo, hi] : ranks) {
        const auto got = select_two(v, lo, hi, poll);
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(bits(got->first), bits(want[lo])) << dist.name << " m=" << m << " rank " << lo;
        EXPECT_EQ(bits(got->second), bits(want[hi])) << dist.name << " m=" << m << " rank " << hi;
      }
      // Every other value, read in place, and the distances of the values
      // from one of them, computed as they are read.
      const std::size_t half = (m + 1) / 2;
      std::vector<double> odd_places;
      for (std::size_t i = 0; i < m; i += 2) odd_places.push_back(v[i]);
      const std::vector<double> want_spaced = sorted_copy(odd_places);
      // A finite centre: an infinite one makes NaN distances.
      const double centre = std::isfinite(v[m / 3]) ? v[m / 3] : 0.5;
      std::vector<double> distances;
      for (const double x : v) distances.push_back(std::fabs(x - centre));
      const std::vector<double> want_distances = sorted_copy(distances);
      for (const auto& [lo, hi] : ranks) {
        const std::size_t slo = lo * half / m;
        const std::size_t shi = hi * half / m;
        const auto spaced = select_two(order_select::Spaced{v.data(), half, 2}, slo, shi, poll);
        ASSERT_TRUE(spaced.ok());
        EXPECT_EQ(bits(spaced->first), bits(want_spaced[slo])) << dist.name << " m=" << m << " every other";
        EXPECT_EQ(bits(spaced->second), bits(want_spaced[shi])) << dist.name << " m=" << m << " every other";
        const auto far = order_select::select_two_distances(order_select::Spaced{v.data(), m, 1}, centre, lo, hi, poll);
        ASSERT_TRUE(far.ok());
        EXPECT_EQ(bits(far->first), bits(want_distances[lo])) << dist.name << " m=" << m << " distances";
        EXPECT_EQ(bits(far->second), bits(want_distances[hi])) << dist.name << " m=" << m << " distances";
      }
      // The list is only read.
      ASSERT_TRUE(
          std::equal(v.begin(), v.end(), before.begin(), [](double a, double b) { return bits(a) == bits(b); }));
    }
  }
}

TEST(SelectTwo, ALongListStopsAtAPendingInterrupt) {
  std::mt19937_64 g(9);
  std::vector<double> v(8 * kPassPiece);
  for (double& x : v) x = std::normal_distribution<double>()(g);
  // Asked once and answering no, then yes: the selection stops there.
  CountingPoll interrupt(2);
  const ScopedInterruptPoll installed(interrupt);
  PassPoll poll;
  const auto got = select_two(v, 10, v.size() - 10, poll);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(interrupt.asked, 2u);
}

}  // namespace
