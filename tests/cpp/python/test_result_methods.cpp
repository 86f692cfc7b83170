// The result methods on object states that no text read by from_json can
// produce: a detector's result with the binding's build context, stored
// change points that disagree with the breakpoints, a parameter text that no
// longer reads, and segments that plot cannot summarise.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "result_objects.hpp"

using namespace lunor;
using namespace lunor::py;
using namespace lunor::py::testing;

namespace {

// Builds a valid engine result for n = 10 with breakpoints {4, 10}, which gives the single change
// point 4 that the round trip reads back.
OfflineChangePointResult detector_result() {
  Diagnostics d;
  d.n = 10;
  d.d = 1;
  d.algorithm = "pelt";
  d.cost_model = "l2_mean";
  d.runtime_ms = 3;
  d.notes = {"stopping: penalty"};
  d.pruning_stats = PruningStats{20, 5};
  json::Value::Object params;
  params["min_size"] = json::Value::u64(2);
  params["penalty"] = json::Value::f64(0.5);
  // Set as a JSON object, params_json is written into to_json's text as a nested object, as the
  // round-trip test checks.
  d.params_json = json::Value::object(std::move(params));
  auto r = OfflineChangePointResult::create(10, {4, 10}, d);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

void bind_state(const char* name, PyOfflineChangePointResult state) {
  // ASSERT_NE in this void helper returns only from the helper; the globals dict keeps its own
  // reference, so the new one is dropped after bind.
  PyObject* obj = new_offline_change_point_result(std::move(state));
  ASSERT_NE(obj, nullptr);
  bind(name, obj);
  Py_DECREF(obj);
}

// Stands in for matplotlib.pyplot so plot reaches its series checks whether
// or not matplotlib is installed next to the interpreter.
struct FakePyplot {
  // A module object placed in sys.modules is what an import of matplotlib.pyplot returns; the
  // destructor pops it again.
  FakePyplot() { exec("import sys, types\nsys.modules['matplotlib.pyplot'] = types.SimpleNamespace()"); }
  ~FakePyplot() { exec("import sys\nsys.modules.pop('matplotlib.pyplot')"); }
};

}  // namespace

TEST(ResultMethods, DetectorResultRoundTrip) {
  auto engine = detector_result();
  // The build context fills diagnostics.build, whose fields the script compares after the round
  // trip.
  attach_python_adapter_build_context(engine.diagnostics);
  bind_state("r", PyOfflineChangePointResult::from(std::move(engine)));
  // The script checks the key order of the text and that effective_sample_count comes last and is
  // null. It checks that from_json followed by to_json gives the same text byte for byte, and that
  // every listed diagnostic and build field survives.
  exec(R"py(
import json
R = type(r)
text = r.to_json()
doc = json.loads(text)
assert list(doc) == ["breakpoints", "change_points", "diagnostics"]
assert list(doc["diagnostics"])[-1] == "effective_sample_count" and doc["diagnostics"]["effective_sample_count"] is None
assert '"params_json":{"min_size":2,"penalty":0.5}' in text
back = R.from_json(text)
assert back.to_json() == text
names = ["n", "d", "schema_version", "engine_version", "runtime_ms", "notes", "warnings", "algorithm",
         "cost_model", "seed", "repro_mode", "thread_count", "blas_backend", "cpu_features", "params_json",
         "missing_policy_applied", "missing_fraction", "effective_sample_count"]
a, b = r.diagnostics, back.diagnostics
assert [getattr(a, k) for k in names] == [getattr(b, k) for k in names]
build_names = ["git_sha", "git_dirty", "compiler_version", "target_triple", "profile", "features", "abi"]
assert [getattr(a.build, k) for k in build_names] == [getattr(b.build, k) for k in build_names]
assert b.build.features == ["extension-module", "preprocess", "vexil"] and b.build.abi == "mirel-abi3-py39"
assert (b.pruning_stats.candidates_considered, b.pruning_stats.candidates_pruned) == (20, 5)
assert (back.breakpoints, back.change_points, back.scores, back.segments) == ([4, 10], [4], None, None)
assert repr(back) == repr(r)
assert r.to_json() == text
)py");
}

TEST(ResultMethods, ToJsonWritesTheStoredChangePoints) {
  auto state = PyOfflineChangePointResult::from(detector_result());
  // Change points {1, 2} disagree with breakpoints {4, 10}: to_json writes them as stored, but
  // from_json refuses the text it produced.
  state.change_points = {1, 2};
  bind_state("r", std::move(state));
  exec(R"py(
import json
assert json.loads(r.to_json())["change_points"] == [1, 2]
try:
    type(r).from_json(r.to_json())
except ValueError as e:
    assert str(e).startswith("change_points must equal breakpoints excluding n"), str(e)
else:
    raise AssertionError("inconsistent change points were read")
)py");
}

TEST(ResultMethods, ToJsonRefusesAParameterTextThatDoesNotRead) {
  // Each text fails to parse as a single JSON value.
  for (const char* broken : {"{\"a\":", "1 2", ""}) {
    auto state = PyOfflineChangePointResult::from(detector_result());
    state.diagnostics.params_json = broken;
    bind_state("r", std::move(state));
    // The prefix is 41 characters long, so a longer message means the parser's own detail follows
    // it.
    exec(R"py(
try:
    r.to_json()
except ValueError as e:
    assert type(e) is ValueError
    assert str(e).startswith("failed to parse diagnostics.params_json: ") and len(str(e)) > 41, str(e)
else:
    raise AssertionError("written")
)py");
  }
}

TEST(ResultMethods, PlotRefusesSegmentsItCannotSummarise) {
  FakePyplot pyplot;
  const struct {
    std::uint64_t start, end;
    const char* message;
  } cases[] = {
      {3, 2, "plot() cannot summarize segments[1] with end < start"},
      {0, 11, "plot() cannot summarize segments[1] with end=11 beyond diagnostics.n=10"},
  };
  for (const auto& c : cases) {
    auto state = PyOfflineChangePointResult::from(detector_result());
    // The first segment [0, 4) is valid and the second carries the case's bounds, hence
    // segments[1] in each message.
    state.segments = std::vector<PySegmentStats>{{0, 4, std::vector<double>{1.0}, std::nullopt, 4, 0},
                                                 {c.start, c.end, std::vector<double>{2.0}, std::nullopt, 0, 0}};
    bind_state("r", std::move(state));
    // The message goes in as a Python str so the script compares it exactly.
    bind("expected", PyRef(to_str(c.message)).get());
    exec(R"py(
try:
    r.plot()
except ValueError as e:
    assert str(e) == expected, str(e)
else:
    raise AssertionError("plotted")
)py");
  }
}

TEST(ResultMethods, PlotOfAnUnaddressableSegmentTableIsAMemoryError) {
  FakePyplot pyplot;
  for (const std::uint64_t d : {std::uint64_t{4}, std::uint64_t{1}}) {
    auto state = PyOfflineChangePointResult::from(detector_result());
    // n = 2^62 makes n·d equal 2^64 for d = 4, which wraps a 64-bit count, and 2^62 for d = 1,
    // which does not; the script expects MemoryError from plot in both cases.
    state.diagnostics.n = std::uint64_t{1} << 62;
    state.diagnostics.d = d;
    state.segments = std::vector<PySegmentStats>{};
    bind_state("r", std::move(state));
    exec(R"py(
try:
    r.plot()
except MemoryError:
    pass
else:
    raise AssertionError("plotted")
)py");
  }
}
