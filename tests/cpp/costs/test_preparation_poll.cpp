// A pending interrupt reaches the passes before a search: the check of the
// values, the listing of the candidates and every cost model's cache ask the
// installed poll a piece at a time, so on a long series they end Cancelled
// before they finish, and a quiet poll changes nothing they build.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/constraints.hpp"
#include "core/counting_poll.hpp"
#include "core/execution_context.hpp"
#include "costs/ar.hpp"
#include "costs/cosine.hpp"
#include "costs/l1.hpp"
#include "costs/l2.hpp"
#include "costs/nig.hpp"
#include "costs/normal.hpp"
#include "costs/rank.hpp"
#include "costs/series_views.hpp"

using namespace lunor;
using lunor::testing::CountingPoll;
using lunor::testing::kNeverFires;
using testing_views::OwnedView;

namespace {

// Several pieces of every pass.
constexpr std::uint64_t kLong = 5 * kPassPiece;
constexpr std::uint64_t kDims = 2;

std::vector<double> noise(std::uint64_t cells) {
  std::mt19937_64 rng(17);
  std::normal_distribution<double> dist(3.0, 2.0);
  std::vector<double> x(cells);
  for (double& v : x) v = dist(rng);
  return x;
}

// A model's cache built from a view, or the error of the build; with the
// costs of a few segments to compare caches by.
struct ModelCase {
  std::string label;
  std::function<Result<std::vector<double>>(const TimeSeriesView&)> build;
};

template <CostModel M>
ModelCase model_case(std::string label, M model) {
  return {std::move(label), [model](const TimeSeriesView& view) -> Result<std::vector<double>> {
            LUNOR_ASSIGN(const typename M::Cache cache, model.precompute(view, CachePolicyFull{}));
            const std::uint64_t n = view.n();
            std::vector<double> costs;
            for (const auto& [s, e] : {std::pair<std::uint64_t, std::uint64_t>{0, n}, {n / 3, n / 3 + 50},
                                       {n / 2, n - 1}, {1, 200}}) {
              costs.push_back(model.segment_cost(cache, s, e));
            }
            return costs;
          }};
}

std::vector<ModelCase> models() {
  return {
      model_case("l2", CostL2Mean()),
      model_case("l2 strict", CostL2Mean(ReproMode::Strict)),
      model_case("normal", CostNormalMeanVar()),
      model_case("normal_full_cov", CostNormalFullCov()),
      model_case("rank", CostRank()),
      model_case("l1", CostL1Median()),
      model_case("cosine", CostCosine()),
      model_case("nig", CostNIGMarginal(NIGPrior{0.0, 0.01, 1.0, 1.0})),
      model_case("ar order 1", CostAR(1)),
      model_case("ar order 3", CostAR(3)),
  };
}

struct LayoutCase {
  const char* label;
  MemoryLayout layout;
};
// Row-major and column-major storage are read by different passes, and a
// strided layout by the cell-by-cell one.
const LayoutCase kLayouts[] = {
    {"c-contiguous", CContiguous{}},
    {"f-contiguous", FContiguous{}},
    {"strided", Strided{static_cast<std::int64_t>(kDims), 1}},
};

template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

std::vector<std::uint64_t> bits(const std::vector<double>& xs) {
  std::vector<std::uint64_t> out;
  for (double x : xs) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

}  // namespace

TEST(PreparationPoll, EveryCostCacheEndsCancelledOnAPendingInterruptAndIsUnchangedByAQuietPoll) {
  for (const LayoutCase& layout : kLayouts) {
    const OwnedView view(noise(kLong * kDims), kLong, kDims, layout.layout);
    for (const ModelCase& model : models()) {
      SCOPED_TRACE(std::string(layout.label) + " " + model.label);
      const Result<std::vector<double>> plain = model.build(view);
      ASSERT_TRUE(plain.ok()) << plain.error().display();
      {
        CountingPoll quiet(kNeverFires);
        const ScopedInterruptPoll installed(quiet);
        const Result<std::vector<double>> polled = model.build(view);
        ASSERT_TRUE(polled.ok()) << polled.error().display();
        EXPECT_EQ(bits(*polled), bits(*plain));
        EXPECT_GT(quiet.asked, 1u);
      }
      // Reports an interrupt from its second question on: the build stops
      // there and asks no more.
      CountingPoll pending(2);
      const ScopedInterruptPoll installed(pending);
      const Result<std::vector<double>> stopped = model.build(view);
      ASSERT_FALSE(stopped.ok());
      EXPECT_EQ(stopped.error(), LunorError::cancelled());
      EXPECT_EQ(pending.asked, 2u);
    }
  }
}

// The passes before the cache: the view's check of the values, the cosine
// model's own check of them, the listing of the jump grid and of explicit
// candidate splits.
TEST(PreparationPoll, TheChecksAndListingsBeforeTheCacheEndCancelled) {
  const std::vector<double> values = noise(kLong);
  std::vector<std::uint64_t> splits;
  for (std::uint64_t p = 1; p < kLong; ++p) splits.push_back(p);
  Constraints listed;
  Constraints explicit_splits;
  explicit_splits.candidate_splits = splits;
  const OwnedView view(values, kLong, 1);
  const std::vector<std::pair<const char*, std::function<Status()>>> passes = {
      {"view check",
       [&] {
         return status_of(TimeSeriesView::from_f64(values, kLong, 1, CContiguous{}, std::nullopt, TimeIndexNone{},
                                                   MissingPolicy::Error));
       }},
      {"cosine values", [&] { return CostCosine().validate(view); }},
      {"jump grid", [&] { return status_of(validate_constraints(listed, kLong)); }},
      {"candidate splits", [&] { return status_of(validate_constraints(explicit_splits, kLong)); }},
  };
  for (const auto& [label, pass] : passes) {
    SCOPED_TRACE(label);
    {
      CountingPoll quiet(kNeverFires);
      const ScopedInterruptPoll installed(quiet);
      EXPECT_TRUE(pass().ok());
      EXPECT_GT(quiet.asked, 1u);
    }
    CountingPoll pending(2);
    const ScopedInterruptPoll installed(pending);
    const Status stopped = pass();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), LunorError::cancelled());
    EXPECT_EQ(pending.asked, 2u);
  }
}
