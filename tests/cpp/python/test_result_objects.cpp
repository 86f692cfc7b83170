/*
 * Tests the Python-facing wrappers around engine results. Each test converts an engine record with
 * `from` into stored state, then checks that state directly or wraps it with a `new_*` call.
 * Wrapped objects are bound to a name with `bind_new`, and Python asserts run through `exec` check
 * what Python code sees. The tests cover fresh copies on every read, read-only attributes, change
 * points derived from the breakpoints, defaults filled in for missing engine fields, and the exact
 * repr text of each wrapper.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "harness.hpp"
#include "result_objects.hpp"

using namespace lunor;
using namespace lunor::py;
using namespace lunor::py::testing;

namespace {

// Builds a valid offline result with only the diagnostics fields the Python checks compare. It
// uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions that
// return void.
OfflineChangePointResult engine_result(std::uint64_t n, std::vector<std::uint64_t> breakpoints) {
  Diagnostics d;
  d.n = n;
  d.d = 1;
  d.algorithm = "pelt";
  d.cost_model = "l2_mean";
  auto r = OfflineChangePointResult::create(n, std::move(breakpoints), d);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Takes a new reference and releases it after binding, so callers pass the result of a `new_*`
// call directly. A null object fails the test and returns before `bind` is reached.
void bind_new(const char* name, PyObject* owned) {
  ASSERT_NE(owned, nullptr);
  bind(name, owned);
  Py_DECREF(owned);
}

}  // namespace

TEST(ResultObjects, OfflineResultFromEngine) {
  auto engine = engine_result(100, {50, 100});
  engine.diagnostics.notes = {"input: copied from strided to contiguous layout"};
  // The build features, abi and git_dirty values asserted in Python below only appear after this
  // call.
  attach_python_adapter_build_context(engine.diagnostics);
  auto state = PyOfflineChangePointResult::from(std::move(engine));
  // The final breakpoint 100 equals n, so it is the end of the series rather than a change, and
  // only 50 remains.
  EXPECT_EQ(state.change_points, (std::vector<std::uint64_t>{50}));
  EXPECT_EQ(offline_change_point_result_repr(state),
            "OfflineChangePointResult(breakpoints=[50, 100], change_points=[50], scores_len=0, segments_len=0)");
  bind_new("r", new_offline_change_point_result(std::move(state)));
  exec(R"py(
assert r.breakpoints == [50, 100] and r.change_points == [50]
assert r.scores is None and r.segments is None
d = r.diagnostics
assert (d.n, d.d, d.algorithm, d.cost_model, d.repro_mode) == (100, 1, "pelt", "l2_mean", "balanced")
assert d.engine_version == "0.1.0" and d.schema_version == 1
assert d.notes == ["input: copied from strided to contiguous layout"] and d.warnings == []
assert d.build.features == ["extension-module", "preprocess", "vexil"]
assert d.build.abi == "mirel-abi3-py39"
assert d.build.git_dirty is False
assert d.params_json is None and d.pruning_stats is None and d.seed is None
assert str(r) == repr(r)
assert repr(d) == "Diagnostics(n=100, d=1, algorithm='pelt', cost_model='l2_mean', repro_mode='balanced')"
)py");
}

// Every attribute read builds a new Python object from the stored state. Mutating a returned list
// or sub-object therefore never changes what later reads return.
TEST(ResultObjects, EveryReadIsFresh) {
  auto engine = engine_result(10, {4, 10});
  engine.diagnostics.notes = {"a"};
  // The two values read back as candidates_considered=7 and candidates_pruned=3.
  engine.diagnostics.pruning_stats = PruningStats{7, 3};
  // Field order is start, end, mean, variance, count, missing_count, matching the tuples checked
  // in Python.
  engine.segments = std::vector<SegmentStats>{{0, 4, std::vector<double>{1.5}, std::nullopt, 4, 0},
                                              {4, 10, std::nullopt, std::vector<double>{0.25}, 6, 1}};
  engine.scores = std::vector<double>{0.5};
  bind_new("r", new_offline_change_point_result(PyOfflineChangePointResult::from(std::move(engine))));
  exec(R"py(
a, b = r.diagnostics, r.diagnostics
assert a is not b and a != b and a.n == b.n == 10
r.breakpoints.append(99); r.change_points.clear(); r.scores.append(1.0)
assert r.breakpoints == [4, 10] and r.change_points == [4] and r.scores == [0.5]
r.diagnostics.notes.append("x")
assert r.diagnostics.notes == ["a"]
s1, s2 = r.segments, r.segments
assert s1[0] is not s2[0]
assert [(s.start, s.end, s.count, s.missing_count) for s in s1] == [(0, 4, 4, 0), (4, 10, 6, 1)]
assert s1[0].mean == [1.5] and s1[0].variance is None and s1[1].variance == [0.25]
s1[0].mean.append(2.0)
assert r.segments[0].mean == [1.5]
assert repr(s1[1]) == "SegmentStats(start=4, end=10, count=6, missing_count=1)"
p = r.diagnostics.pruning_stats
assert (p.candidates_considered, p.candidates_pruned) == (7, 3)
assert repr(p) == "PruningStats(candidates_considered=7, candidates_pruned=3)"
assert r.diagnostics.pruning_stats is not r.diagnostics.pruning_stats
assert r.diagnostics.build is not r.diagnostics.build
assert hash(a) != hash(b) or a is b
assert repr(r) == "OfflineChangePointResult(breakpoints=[4, 10], change_points=[4], scores_len=1, segments_len=2)"
)py");
}

// Setting or deleting any name raises AttributeError, whether the name exists on the object (n,
// breakpoints) or not (extra). None of the three wrapper types has a per-instance `__dict__`.
TEST(ResultObjects, AttributesAreReadOnly) {
  bind_new("r", new_offline_change_point_result(PyOfflineChangePointResult::from(engine_result(3, {3}))));
  exec(R"py(
objs = [r, r.diagnostics, r.diagnostics.build]
for obj in objs:
    for name in ["breakpoints", "n", "git_sha", "extra"]:
        for action in (lambda: setattr(obj, name, 1), lambda: delattr(obj, name)):
            try:
                action()
            except AttributeError:
                pass
            else:
                raise AssertionError((obj, name))
    assert not hasattr(obj, "__dict__")
)py");
}

TEST(ResultObjects, StoredFormsOfTheEngineRecord) {
  auto engine = engine_result(0, {});
  // Schema version 0 and an absent engine version read back as 1 and "0.0.3", as the Python
  // asserts below check.
  engine.diagnostics.schema_version = 0;
  engine.diagnostics.engine_version = std::nullopt;
  engine.diagnostics.repro_mode = ReproMode::Strict;
  engine.diagnostics.build = std::nullopt;
  json::Value::Object params;
  params["b"] = json::Value::u64(1);
  params["a"] = json::Value::array({json::Value::boolean(true), json::Value::null()});
  // "b" is inserted before "a", but the stored text lists "a" first, so keys are written in sorted
  // order and the Python dict keeps that order.
  engine.diagnostics.params_json = json::Value::object(std::move(params));
  auto state = PyOfflineChangePointResult::from(std::move(engine));
  EXPECT_EQ(state.diagnostics.params_json, std::optional<std::string>(R"({"a":[true,null],"b":1})"));
  // These fields all convert without leaving anything in the extras containers.
  EXPECT_TRUE(state.result_extras.empty() && state.diagnostics_extras.empty());
  bind_new("r", new_offline_change_point_result(std::move(state)));
  exec(R"py(
d = r.diagnostics
assert d.schema_version == 1 and d.engine_version == "0.0.3" and d.repro_mode == "strict"
assert d.build is None
p = d.params_json
assert p == {"a": [True, None], "b": 1} and list(p) == ["a", "b"]
assert d.params_json is not p
assert r.breakpoints == [] and r.change_points == []
)py");
  // A params_json text of "null" reads back as None, the same as an absent value.
  PyDiagnostics null_params;
  null_params.params_json = "null";
  bind_new("d", new_diagnostics(null_params));
  exec("assert d.params_json is None");
}

// The engine's change_points are ignored and rebuilt from the breakpoints. A breakpoint equal to
// the reference end is dropped: the reference is n, or the last breakpoint when n is 0. For
// example, n=8 with {3, 7, 8} gives {3, 7}.
TEST(ResultObjects, ChangePointsDerivedAgain) {
  const struct {
    std::uint64_t n;
    std::vector<std::uint64_t> breakpoints;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {100, {50, 100}, {50}},
      {0, {3, 7}, {3}},     // no n recorded: the last breakpoint is the reference
      {8, {3, 7, 8}, {3, 7}},
      {0, {}, {}},
  };
  for (const auto& c : cases) {
    OfflineChangePointResult engine;
    engine.diagnostics.n = c.n;
    engine.breakpoints = c.breakpoints;
    // A marker value that must never appear in the derived result.
    engine.change_points = {999};  // never shown
    EXPECT_EQ(PyOfflineChangePointResult::from(std::move(engine)).change_points, c.expected);
  }
}

// An empty segment list stays an empty list in Python rather than turning into None, and its repr
// shows segments_len=0.
TEST(ResultObjects, EmptySegmentsStayPresent) {
  auto engine = engine_result(5, {5});
  engine.segments = std::vector<SegmentStats>{};
  auto state = PyOfflineChangePointResult::from(std::move(engine));
  EXPECT_EQ(offline_change_point_result_repr(state),
            "OfflineChangePointResult(breakpoints=[5], change_points=[], scores_len=0, segments_len=0)");
  bind_new("r", new_offline_change_point_result(std::move(state)));
  exec("assert r.segments == []");
}

TEST(ResultObjects, BuildInfoRepresentation) {
  // Absent fields print as None and present ones as Some("...").
  EXPECT_EQ(build_info_repr({}), "BuildInfo(git_sha=None, target_triple=None, profile=None, abi=None)");
  PyBuildInfo b;
  b.git_sha = "abc";
  b.target_triple = "x86_64-pc-linux-gnu";
  b.profile = std::string("a\"b\\c\td\re\nf") + '\0' + "g\x01h\x7f";
  b.abi = "caf\xc3\xa9 \xe2\x80\x8b \xc2\x85 \xc2\xa0 'q'";  // é, U+200B, U+0085, U+00A0
  EXPECT_EQ(build_info_repr(b),
            "BuildInfo(git_sha=Some(\"abc\"), target_triple=Some(\"x86_64-pc-linux-gnu\"), "
            "profile=Some(\"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{7f}\"), "
            "abi=Some(\"caf\xc3\xa9 \\u{200b} \\u{85} \\u{a0} 'q'\"))");
  bind_new("b", new_build_info(b));
  exec(R"py(
assert b.git_sha == "abc" and b.features is None and b.git_dirty is None
assert b.abi == "café \u200b \x85 \xa0 'q'"
assert str(b) == repr(b) and repr(b).startswith('BuildInfo(git_sha=Some("abc")')
)py");
}

TEST(ResultObjects, OnlineStepResult) {
  // A local aggregate whose members follow the engine step's field order, so brace lists below
  // fill them positionally.
  struct EngineStep {
    std::uint64_t t;
    double p_change;
    bool alert;
    std::optional<std::string> alert_reason;
    std::uint64_t run_length_mode;
    double run_length_mean;
    std::optional<std::uint64_t> processing_latency_us;
  };
  const auto repr = [](EngineStep step) { return online_step_result_repr(PyOnlineStepResult::from(step)); };
  EXPECT_EQ(repr({7, 0.5, true, "threshold", 3, 2.0, 12}),
            "OnlineStepResult(t=7, p_change=0.500000, alert=true, run_length_mode=3, run_length_mean=2.000)");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN prints as "NaN", and -0.0 keeps its sign.
  EXPECT_EQ(repr({0, nan, false, std::nullopt, 0, -0.0, std::nullopt}),
            "OnlineStepResult(t=0, p_change=NaN, alert=false, run_length_mode=0, run_length_mean=-0.000)");
  // 0.0000005 rounds to 0.000000 at six places, and 0.0625 prints as 0.062 at three places.
  EXPECT_EQ(repr({1, 0.0000005, false, std::nullopt, 0, 0.0625, std::nullopt}),
            "OnlineStepResult(t=1, p_change=0.000000, alert=false, run_length_mode=0, run_length_mean=0.062)");
  bind_new("s", new_online_step_result(PyOnlineStepResult::from(EngineStep{7, 0.5, true, "threshold", 3, 2.0, 12})));
  exec(R"py(
assert (s.t, s.p_change, s.alert, s.alert_reason, s.run_length_mode, s.run_length_mean,
        s.processing_latency_us) == (7, 0.5, True, "threshold", 3, 2.0, 12)
assert type(s.t) is int and type(s.p_change) is float and type(s.alert) is bool
assert str(s) == repr(s)
)py");
}

// The stored form keeps the alert, the reason and an absent latency apart
// from the common step; every combination reads back as the engine gave it.
TEST(ResultObjects, OnlineStepResultKeepsEveryFieldCombination) {
  struct Case {
    bool alert;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> latency;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 5},   {false, std::nullopt, 0},         {false, std::nullopt, std::nullopt},
      {true, std::nullopt, 5},    {false, "late: buffered", 5},     {true, "alert", std::nullopt},
      {false, "", UINT64_MAX},
  };
  for (const Case& c : cases) {
    OnlineStepResult engine;
    // The largest u64 checks that t is stored without truncation.
    engine.t = UINT64_MAX;
    engine.p_change = 0.25;
    engine.alert = c.alert;
    engine.alert_reason = c.reason;
    engine.run_length_mode = 9;
    engine.run_length_mean = 4.5;
    engine.processing_latency_us = c.latency;
    // Runs the checks on both an lvalue copy and a moved temporary, so both ways of calling `from`
    // are covered.
    for (const PyOnlineStepResult& s : {PyOnlineStepResult::from(engine), PyOnlineStepResult::from(OnlineStepResult(engine))}) {
      EXPECT_EQ(s.t, UINT64_MAX);
      EXPECT_EQ(s.p_change, 0.25);
      EXPECT_EQ(s.alert(), c.alert);
      EXPECT_EQ(s.alert_reason(), c.reason);
      EXPECT_EQ(s.run_length_mode, 9u);
      EXPECT_EQ(s.run_length_mean, 4.5);
      EXPECT_EQ(s.processing_latency_us(), c.latency);
    }
  }
}

// Unlike the build-info repr, these text fields are inserted verbatim: the quote in "it's" and the
// newline are not escaped.
TEST(ResultObjects, DiagnosticsTextsShownVerbatim) {
  PyDiagnostics d;
  d.n = 4;
  d.d = 2;
  d.algorithm = "it's";
  d.cost_model = "a\nb";
  d.repro_mode = "fast";
  EXPECT_EQ(diagnostics_repr(d), "Diagnostics(n=4, d=2, algorithm='it's', cost_model='a\nb', repro_mode='fast')");
}
