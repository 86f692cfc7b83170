// The JSON codec of a segment record, and with it those of the run record,
// apart from results.hpp so that detectors do not take in the JSON facility.
#pragma once

#include <string_view>
#include <tuple>

#include "core/diagnostics_json.hpp"
#include "core/json_codec.hpp"
#include "core/results.hpp"

namespace lunor::json {

// A segment object: every member written, "mean" and "variance" null when
// absent; on reading those two are optional and unknown members are dropped.
template <>
struct Record<SegmentStats> {
  static constexpr std::string_view expecting = "struct SegmentStats";
  static constexpr auto fields = std::make_tuple(
      field("start", &SegmentStats::start), field("end", &SegmentStats::end), field("mean", &SegmentStats::mean),
      field("variance", &SegmentStats::variance), field("count", &SegmentStats::count),
      field("missing_count", &SegmentStats::missing_count));
};

}  // namespace lunor::json
