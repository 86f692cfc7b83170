/*
 * Checks the JSON form of offline change-point results: a result is written with
 * offline_result_to_json and read back with offline_result_from_json or the lower-level
 * OfflineChangePointResultWire::read. Reading stops at the first failure, in a fixed order: the
 * reader (types, fields, duplicates, each with a line and column), then the schema-version gate
 * (1..=2), then the consistency checks between breakpoints, change points and segments. The
 * helpers build payload texts and reduce each outcome to a string, "<ok>" on success, so cases
 * compare exact messages. Unknown keys at the result and diagnostics levels are kept in
 * extra-field maps and written back sorted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/mutate.hpp"
#include "core/schema_migration.hpp"

namespace lunor {
namespace {

// The required diagnostics members of a result with n = 5, d = 1.
const std::string kDiag =
    R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],"algorithm":"pelt","cost_model":"l2_mean",)j"
    R"j("repro_mode":"Balanced")j";

// Puts the diagnostics members and the top-level members into one object. The default top is
// consistent with n = 5: change points are the breakpoints excluding n, so [2,5] gives [2].
// Expected error columns depend on this exact text, so changing it or kDiag shifts them.
std::string payload(const std::string& diag_members, const std::string& top = R"j("breakpoints":[2,5],"change_points":[2])j") {
  return "{" + top + R"j(,"diagnostics":{)j" + diag_members + "}}";
}

// Builds a valid result through create. The second note holds quotes and a newline so that writing
// must escape them. A failed create is reported against the calling test.
OfflineChangePointResult detector_result() {
  Diagnostics d;
  d.n = 5;
  d.d = 1;
  d.algorithm = "pelt";
  d.cost_model = "l2_mean";
  d.runtime_ms = 3;
  d.notes = {"stopping=Penalized(BIC)", "note \"quoted\"\n"};
  d.pruning_stats = PruningStats{10, 4};
  auto r = OfflineChangePointResult::create(5, {2, 5}, d);
  EXPECT_TRUE(r.ok());
  return *r;
}

// Runs only the reader stage, so schema and consistency problems still come back as "<ok>" here.
std::string reader_error(const std::string& text) {
  auto r = OfflineChangePointResultWire::read(text);
  if (r.ok()) return "<ok>";
  return r.error().display();
}

// Runs the whole path, reader, schema gate and consistency checks, and returns the error's message
// text.
std::string runtime_error(const std::string& text) {
  auto r = offline_result_from_json(text);
  if (r.ok()) return "<ok>";
  return r.error().message();
}

TEST(ResultJson, DetectorResultWritesAndReadsBack) {
  const auto result = detector_result();
  const std::string text = offline_result_to_json(result);
  // detector_result never sets build or engine_version, yet both appear in the text. Build is
  // therefore written separately and spliced into the expected string rather than spelled out.
  const std::string build = json::write_text(*result.diagnostics.build);
  EXPECT_EQ(text,
            R"j({"breakpoints":[2,5],"change_points":[2],"diagnostics":{"n":5,"d":1,"schema_version":1,)j"
            R"j("engine_version":"0.1.0","runtime_ms":3,"notes":["stopping=Penalized(BIC)","note \"quoted\"\n"],)j"
            R"j("warnings":[],"algorithm":"pelt","cost_model":"l2_mean","seed":null,"repro_mode":"Balanced",)j"
            R"j("thread_count":null,"blas_backend":null,"cpu_features":null,"build":)j" +
                build +
                R"j(,"params_json":null,"pruning_stats":{"candidates_considered":10,"candidates_pruned":4},)j"
                R"j("missing_policy_applied":null,"missing_fraction":null,"effective_sample_count":null}})j");

  // The round trip must give an equal record, no extra fields and byte-identical text when written
  // again.
  auto parts = offline_result_from_json(text);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(parts->result, result);
  EXPECT_TRUE(parts->result_extra_fields.empty());
  EXPECT_TRUE(parts->diagnostics_extra_fields.empty());
  EXPECT_EQ(offline_result_to_json(parts->result), text);
}

// Sets every optional member, so each one's written form and read-back is exercised.
TEST(ResultJson, EveryFieldRoundTrips) {
  OfflineChangePointResult r = detector_result();
  r.scores = std::vector<double>{1e-7};
  SegmentStats a{0, 2, std::vector<double>{0.5}, std::vector<double>{1e16}, 2, 0};
  SegmentStats b{2, 5, std::nullopt, std::vector<double>{-0.0}, 3, 1};
  r.segments = std::vector<SegmentStats>{a, b};
  auto& d = r.diagnostics;
  d.schema_version = 2;
  d.engine_version.reset();
  d.warnings = {"w"};
  // 2^64 − 1 has no exact double, so the seed must survive reading as an integer.
  d.seed = 18446744073709551615ULL;
  d.repro_mode = ReproMode::Strict;
  d.thread_count = 1;
  d.blas_backend = "none";
  d.cpu_features = std::vector<std::string>{"avx2"};
  d.build = BuildInfo{std::string("0123456789ab"), true, std::string("GNU 12"), std::string("x86_64-linux-gnu"),
                      std::string("release"), std::vector<std::string>{"extension-module"}, std::string("abi")};
  d.params_json = json::parse_value(R"j({"pen":[1.5,-2,{"z":null,"a":"\u00e9"}]})j").value();
  d.missing_policy_applied = "Error";
  d.missing_fraction = 0.25;
  d.effective_sample_count = 5;

  const std::string text = offline_result_to_json(r);
  auto parts = offline_result_from_json(text);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(parts->result, r);
  EXPECT_EQ(offline_result_to_json(parts->result), text);
  // 1e16 is written as 1e+16, -0.0 keeps its sign, and an absent mean becomes null inside a
  // segment.
  EXPECT_NE(text.find(R"j("scores":[1e-7],"segments":[{"start":0,"end":2,"mean":[0.5],"variance":[1e+16],"count":2,)j"
                      R"j("missing_count":0},{"start":2,"end":5,"mean":null,"variance":[-0.0],"count":3,)j"
                      R"j("missing_count":1}],"diagnostics")j"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"j("params_json":{"pen":[1.5,-2,{"a":"é","z":null}]})j"), std::string::npos) << text;
}

// Unrecognised keys survive at the result and diagnostics levels, each at its
// own level, sorted by key; inside build, pruning_stats and segments they are
// dropped.
TEST(ResultJson, UnknownKeysAtEveryLevel) {
  // "alpha" appears twice, first as null and then as 7. Unknown keys sit inside segments, build
  // and pruning_stats, and nested objects in zeta have unsorted keys.
  const std::string text =
      R"j({"zeta":{"b":1,"a":[2,{"y":0,"x":-1}]},"breakpoints":[2,5],"alpha":null,"change_points":[2],)j"
      R"j("segments":[{"start":0,"end":2,"count":2,"missing_count":0,"extra":1},)j"
      R"j({"start":2,"end":5,"count":3,"missing_count":0,"mean":[1.0]}],)j"
      R"j("diagnostics":{"zz":"last","n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],"algorithm":"pelt",)j"
      R"j("cost_model":"l2_mean","repro_mode":"Balanced","build":{"profile":"release","unknown":true},)j"
      R"j("pruning_stats":{"candidates_considered":1,"candidates_pruned":0,"x":1},"aa":[1.5e300]},"alpha":7})j";
  auto parts = offline_result_from_json(text);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->result_extra_fields.size(), 2u);
  // The map holds 7, so the later repeat overrides the earlier null.
  EXPECT_EQ(parts->result_extra_fields.at("alpha"), json::Value::u64(7));  // the last repeat wins
  ASSERT_EQ(parts->diagnostics_extra_fields.size(), 2u);
  EXPECT_EQ(parts->diagnostics_extra_fields.at("zz"), json::Value::string("last"));

  // Extras are written after all known members: diagnostics extras after effective_sample_count,
  // result extras after diagnostics, each sorted, with keys inside nested values sorted too.
  // Missing segment means and variances and unset diagnostics members are written as null.
  const std::string written =
      offline_result_to_json(parts->result, parts->result_extra_fields, parts->diagnostics_extra_fields);
  EXPECT_EQ(written,
            R"j({"breakpoints":[2,5],"change_points":[2],"segments":[{"start":0,"end":2,"mean":null,"variance":null,)j"
            R"j("count":2,"missing_count":0},{"start":2,"end":5,"mean":[1.0],"variance":null,"count":3,)j"
            R"j("missing_count":0}],"diagnostics":{"n":5,"d":1,"schema_version":1,"engine_version":null,)j"
            R"j("runtime_ms":null,"notes":[],"warnings":[],"algorithm":"pelt","cost_model":"l2_mean","seed":null,)j"
            R"j("repro_mode":"Balanced","thread_count":null,"blas_backend":null,"cpu_features":null,)j"
            R"j("build":{"profile":"release"},"params_json":null,)j"
            R"j("pruning_stats":{"candidates_considered":1,"candidates_pruned":0},"missing_policy_applied":null,)j"
            R"j("missing_fraction":null,"effective_sample_count":null,"aa":[1.5e+300],"zz":"last"},"alpha":7,)j"
            R"j("zeta":{"a":[2,{"x":-1,"y":0}],"b":1}})j");

  // Read and written again: the same text.
  auto again = offline_result_from_json(written);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(offline_result_to_json(again->result, again->result_extra_fields, again->diagnostics_extra_fields),
            written);
}

// A reset build drops its key entirely, whereas a reset runtime_ms and a NaN missing_fraction are
// both written as null.
TEST(ResultJson, StoredFormOfOptionalValues) {
  auto r = detector_result();
  r.diagnostics.build.reset();
  r.diagnostics.runtime_ms.reset();
  r.diagnostics.missing_fraction = std::numeric_limits<double>::quiet_NaN();
  std::string text = offline_result_to_json(r);
  EXPECT_EQ(text.find("\"build\""), std::string::npos);
  EXPECT_NE(text.find(R"j("runtime_ms":null)j"), std::string::npos);
  EXPECT_NE(text.find(R"j("missing_fraction":null)j"), std::string::npos);

  // A default BuildInfo is written as an empty object, so its unset members are omitted rather
  // than nulled.
  r.diagnostics.build = BuildInfo{};
  r.diagnostics.missing_fraction = std::numeric_limits<double>::infinity();
  text = offline_result_to_json(r);
  EXPECT_NE(text.find(R"j("build":{},)j"), std::string::npos);
  EXPECT_NE(text.find(R"j("missing_fraction":null)j"), std::string::npos);

  // A non-finite score is written as null, and that text does not read back.
  r.scores = std::vector<double>{std::numeric_limits<double>::quiet_NaN()};
  // Writing turns a non-finite score into null, but the reader refuses null as an f64. Such a
  // result cannot round trip.
  text = offline_result_to_json(r);
  EXPECT_NE(text.find(R"j("scores":[null])j"), std::string::npos);
  EXPECT_EQ(reader_error(text), "invalid type: null, expected f64 at line 1 column 55");
}

// Versions 0 and 3 pass the reader and fail at the gate, whose message names the supported range
// 1..=2.
TEST(ResultJson, SchemaVersions) {
  auto with_version = [](const std::string& v) {
    return payload(R"j("n":5,"d":1,"schema_version":)j" + v +
                   R"j(,"notes":[],"warnings":[],"algorithm":"pelt","cost_model":"l2_mean","repro_mode":"Balanced")j");
  };
  const std::string gate0 =
      "Diagnostics schema_version=0 is unsupported; supported versions are 1..=2. See "
      "lunor/docs/templates/schema_migration.md for migration guidance.";
  EXPECT_EQ(runtime_error(with_version("0")), gate0);
  EXPECT_EQ(runtime_error(with_version("1")), "<ok>");
  EXPECT_EQ(runtime_error(with_version("3")),
            "Diagnostics schema_version=3 is unsupported; supported versions are 1..=2. See "
            "lunor/docs/templates/schema_migration.md for migration guidance.");
  // 4294967295 still fits a u32, so it reaches the gate. 4294967296, in the cases below, fails in
  // the reader instead.
  EXPECT_EQ(runtime_error(with_version("4294967295")),
            "Diagnostics schema_version=4294967295 is unsupported; supported versions are 1..=2. See "
            "lunor/docs/templates/schema_migration.md for migration guidance.");

  // A version-2 record keeps its version and is written back as 2.
  auto v2 = offline_result_from_json(with_version("2"));
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->result.diagnostics.schema_version, 2u);
  EXPECT_NE(offline_result_to_json(v2->result).find(R"j("schema_version":2,)j"), std::string::npos);

  auto gate_error = offline_result_from_json(with_version("0"));
  EXPECT_EQ(gate_error.error().kind(), ErrorKind::InvalidInput);

  // An absent schema_version is a reader error with a position, not a gate failure.
  EXPECT_EQ(reader_error(payload(R"j("n":5,"d":1,"notes":[],"warnings":[],"algorithm":"","cost_model":"",)j"
                                 R"j("repro_mode":"Fast")j")),
            "missing field `schema_version` at line 1 column 144");
}

// Reading fails at the first problem: reader, then schema gate, then the
// consistency check.
TEST(ResultJson, FailureOrder) {
  // With schema version 7 and inconsistent breakpoints, the gate message comes back, so the gate
  // runs before the consistency check.
  const std::string bad_breakpoints_v7 =
      payload(R"j("n":5,"d":1,"schema_version":7,"notes":[],"warnings":[],"algorithm":"","cost_model":"",)j"
              R"j("repro_mode":"Fast")j",
              R"j("breakpoints":[2,4],"change_points":[2])j");
  EXPECT_EQ(runtime_error(bad_breakpoints_v7),
            "Diagnostics schema_version=7 is unsupported; supported versions are 1..=2. See "
            "lunor/docs/templates/schema_migration.md for migration guidance.");

  // Removing notes as well makes the reader error win over the gate.
  const std::string no_notes = payload(
      R"j("n":5,"d":1,"schema_version":7,"warnings":[],"algorithm":"","cost_model":"","repro_mode":"Fast")j",
      R"j("breakpoints":[2,4],"change_points":[2])j");
  EXPECT_EQ(runtime_error(no_notes), "missing field `notes` at line 1 column 152");

  // With n = 5, breakpoints [2,5] require change points [2], so [2,5] is refused. Two breakpoints
  // also require two segments, so an empty segment list fails.
  EXPECT_EQ(runtime_error(payload(kDiag, R"j("breakpoints":[2,5],"change_points":[2,5])j")),
            "change_points must equal breakpoints excluding n; got change_points=[2, 5], expected=[2]");
  EXPECT_EQ(runtime_error(payload(kDiag, R"j("breakpoints":[2,5],"change_points":[2],"segments":[])j")),
            "segments length must equal breakpoints length; got segments=0, breakpoints=2");

  // parse() reports reader errors as InvalidInput with the reader's text.
  auto parsed = OfflineChangePointResultWire::parse(no_notes);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(parsed.error().message(), "missing field `notes` at line 1 column 152");
}

TEST(ResultJson, ValuesAcceptedAndRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // "<ok>" or the reader's error
  };
  const std::string top = R"j("breakpoints":[2,5],"change_points":[2])j";
  // repro_mode names are case-sensitive and may also be a single-key map with a null value. An
  // integer member refuses 5.0. The first bad member in text order is reported. pruning_stats and
  // segments accept positional arrays. An unknown member must still be well-formed JSON. ASCII
  // whitespace around the payload is allowed, but a non-breaking space counts as trailing
  // characters.
  const std::vector<Case> cases = {
      {"repro_mode lower case", payload(R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],"algorithm":"",)j"
                                        R"j("cost_model":"","repro_mode":"balanced")j"),
       "unknown variant `balanced`, expected one of `Strict`, `Balanced`, `Fast` at line 1 column 167"},
      {"repro_mode number", payload(R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],"algorithm":"",)j"
                                    R"j("cost_model":"","repro_mode":1})j"),
       "invalid type: integer `1`, expected string or map at line 1 column 158"},
      {"repro_mode tagged form", payload(R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],)j"
                                         R"j("algorithm":"","cost_model":"","repro_mode":{"Strict":null})j"),
       "<ok>"},
      {"repro_mode tagged form with a value", payload(R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],)j"
                                                      R"j("algorithm":"","cost_model":"","repro_mode":{"Fast":1})j"),
       "invalid type: integer `1`, expected unit at line 1 column 167"},
      {"repro_mode tagged form with two keys",
       payload(R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],)j"
               R"j("algorithm":"","cost_model":"","repro_mode":{"Fast":null,"Strict":null})j"),
       "invalid value: map, expected map with a single key at line 1 column 184"},
      {"n as float", payload(R"j("n":5.0,"d":1,"schema_version":1,"notes":[],"warnings":[],"algorithm":"",)j"
                             R"j("cost_model":"","repro_mode":"Fast")j"),
       "invalid type: floating point `5.0`, expected u64 at line 1 column 165"},
      {"first bad member in text order", payload(R"j("notes":"x","n":-1,"d":1,"schema_version":1,"warnings":[],)j"
                                                 R"j("algorithm":"","cost_model":"","repro_mode":"Fast")j"),
       "invalid type: string \"x\", expected a sequence at line 1 column 165"},
      {"repeated diagnostics member", payload(kDiag + R"j(,"d":1)j"), "duplicate field `d` at line 1 column 184"},
      {"schema version above u32", payload(R"j("n":5,"d":1,"schema_version":4294967296,"notes":[],"warnings":[],)j"
                                           R"j("algorithm":"","cost_model":"","repro_mode":"Fast")j"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 172"},
      {"build of the wrong type", payload(kDiag + R"j(,"build":"x")j"),
       "invalid type: string \"x\", expected struct BuildInfo at line 1 column 190"},
      {"pruning_stats incomplete", payload(kDiag + R"j(,"pruning_stats":{"candidates_pruned":1})j"),
       "missing field `candidates_considered` at line 1 column 218"},
      {"pruning_stats positional", payload(kDiag + R"j(,"pruning_stats":[3,1])j"), "<ok>"},
      {"pruning_stats wrong type", payload(kDiag + R"j(,"pruning_stats":true)j"),
       "invalid type: boolean `true`, expected struct PruningStats at line 1 column 199"},
      {"diagnostics not an object", R"j({"breakpoints":[5],"change_points":[],"diagnostics":[1]})j",
       "invalid type: sequence, expected struct DiagnosticsWire at line 1 column 52"},
      {"payload not an object", R"j([])j",
       "invalid type: sequence, expected struct OfflineChangePointResultWire at line 1 column 0"},
      {"missing diagnostics", R"j({"breakpoints":[5],"change_points":[]})j",
       "missing field `diagnostics` at line 1 column 38"},
      {"missing breakpoints", R"j({"change_points":[]})j", "missing field `breakpoints` at line 1 column 20"},
      {"repeated breakpoints", R"j({"breakpoints":[5],"breakpoints":[5]})j",
       "duplicate field `breakpoints` at line 1 column 32"},
      {"null breakpoints", R"j({"breakpoints":null})j",
       "invalid type: null, expected a sequence at line 1 column 19"},
      {"negative breakpoint", R"j({"breakpoints":[-1]})j",
       "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"segment of the wrong type", payload(kDiag, top + R"j(,"segments":[5])j"),
       "invalid type: integer `5`, expected struct SegmentStats at line 1 column 54"},
      {"segment missing count", payload(kDiag, top + R"j(,"segments":[{"start":0,"end":2,"missing_count":0}])j"),
       "missing field `count` at line 1 column 90"},
      {"null in scores", payload(kDiag, top + R"j(,"scores":[null])j"),
       "invalid type: null, expected f64 at line 1 column 55"},
      {"null in mean", payload(kDiag, top + R"j(,"segments":[{"start":0,"end":2,"count":2,"missing_count":0,"mean":[null]}])j"),
       "invalid type: null, expected f64 at line 1 column 112"},
      {"null in variance",
       payload(kDiag, top + R"j(,"segments":[{"start":0,"end":2,"count":2,"missing_count":0,"variance":[1,null]}])j"),
       "invalid type: null, expected f64 at line 1 column 118"},
      {"positional segment", payload(kDiag, top + R"j(,"segments":[[0,2,null,null,2,0],[2,5,[1],[2],3,0]])j"),
       "<ok>"},
      {"params_json any value", payload(kDiag + R"j(,"params_json":[1,{"b":2,"a":3}])j"), "<ok>"},
      {"unknown member with malformed value", payload(kDiag, top + R"j(,"x":[1,])j"),
       "trailing comma at line 1 column 49"},
      {"text after the payload", payload(kDiag) + " x", "trailing characters at line 1 column 181"},
      {"non-breaking space after the payload", payload(kDiag) + "\xc2\xa0", "trailing characters at line 1 column 180"},
      {"line feeds around the payload", "\n" + payload(kDiag) + "\n\r\t ", "<ok>"},
      {"scores absent", payload(kDiag), "<ok>"},
  };
  // Each case names itself and prints its text on failure, since column numbers are hard to match
  // by eye.
  for (const auto& c : cases) EXPECT_EQ(reader_error(c.text), c.expected) << c.name << "\n" << c.text;
}

TEST(ResultJson, ScoresPresenceAndNumberForms) {
  auto read = [](const std::string& top) {
    auto r = offline_result_from_json(payload(kDiag, top));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r->result;
  };
  // Reading keeps what the text held, so build and engine_version stay unset rather than being
  // filled as they were through create.
  const auto absent = read(R"j("breakpoints":[2,5],"change_points":[2])j");
  EXPECT_FALSE(absent.scores.has_value());
  // Read back, a record keeps what the text held: no build, no engine version.
  EXPECT_FALSE(absent.diagnostics.build.has_value());
  EXPECT_FALSE(absent.diagnostics.engine_version.has_value());
  EXPECT_EQ(offline_result_to_json(absent).find("\"scores\""), std::string::npos);

  // An explicit null reads the same as an absent key, and both are omitted when written.
  const auto null_scores = read(R"j("breakpoints":[2,5],"change_points":[2],"scores":null,"segments":null)j");
  EXPECT_FALSE(null_scores.scores.has_value());
  EXPECT_FALSE(null_scores.segments.has_value());
  EXPECT_EQ(offline_result_to_json(null_scores).find("\"scores\""), std::string::npos);
  EXPECT_EQ(offline_result_to_json(null_scores).find("\"segments\""), std::string::npos);

  // An integer score reads as a float and is written back as one.
  const auto one = read(R"j("breakpoints":[2,5],"change_points":[2],"scores":[1])j");
  ASSERT_TRUE(one.scores.has_value());
  EXPECT_EQ(*one.scores, std::vector<double>{1.0});
  EXPECT_NE(offline_result_to_json(one).find(R"j("scores":[1.0])j"), std::string::npos);

  // An empty list stays present.
  auto empty = offline_result_from_json(payload(R"j("n":5,"d":1,"schema_version":1,"notes":[],"warnings":[],)j"
                                                R"j("algorithm":"","cost_model":"","repro_mode":"Fast")j",
                                                R"j("breakpoints":[5],"change_points":[],"scores":[])j"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  ASSERT_TRUE(empty->result.scores.has_value());
  EXPECT_TRUE(empty->result.scores->empty());
  EXPECT_NE(offline_result_to_json(empty->result).find(R"j("scores":[],)j"), std::string::npos);
}

// Malformed result texts end in a positioned reader error or a checked
// result; the buffered diagnostics members are read back from their buffer
// without reading outside it (the sanitizer build checks that).
TEST(ResultJson, MutatedPayloadsNeverCrash) {
  // The seed text carries scores, segments, params_json and extra keys at both levels, so
  // mutations can hit every reading path.
  OfflineChangePointResult r = detector_result();
  r.scores = std::vector<double>{0.5};
  r.segments = std::vector<SegmentStats>{{0, 2, std::vector<double>{1.5}, std::vector<double>{0.25}, 2, 0},
                                         {2, 5, std::nullopt, std::nullopt, 3, 1}};
  r.diagnostics.params_json = json::parse_value(R"j({"pen":[1.5,{"k":"v"}]})j").value();
  json::Value::Object top;
  top["extra"] = json::parse_value(R"j([{"a":[1,-2.5e-9]},null,"s"])j").value();
  json::Value::Object diag;
  diag["note"] = json::Value::string("x");
  const std::string seed = offline_result_to_json(r, top, diag);

  // The fixed seed makes the 20000 mutations the same on every run.
  testing::Mutator mutator(12345);
  int read_ok = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string s = mutator.mutate(seed);
    auto wire = OfflineChangePointResultWire::read(s);
    if (!wire.ok()) {
      // Every reader failure must carry a position, however the text was damaged.
      EXPECT_TRUE(wire.error().has_position()) << s;
      continue;
    }
    ++read_ok;
    // The text is serialized before into_runtime_parts, because that call consumes the wire value.
    const std::string written = wire->serialize();
    auto parts = std::move(*wire).into_runtime_parts();
    // Only texts that also pass the gate and consistency checks must round trip. Reading the
    // rewritten text must give an equal result.
    if (parts.ok()) {
      // What reads and checks writes back to a text that reads the same.
      auto again = offline_result_from_json(written);
      ASSERT_TRUE(again.ok()) << written;
      EXPECT_EQ(again->result, parts->result) << written;
    }
  }
  // Guards against every mutation failing to read, which would leave the round-trip branch
  // unexercised.
  EXPECT_GT(read_ok, 0);
}

}  // namespace
}  // namespace lunor
