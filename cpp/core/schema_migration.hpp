// The versioned JSON text of an offline result. Reading keeps every key it
// does not recognise, at the result level and at the diagnostics level, so
// that a result read and written again still carries them.
//
// Reading runs three stages, and the first failure ends it: the JSON reader
// (syntax, types, missing or repeated keys; `OfflineChangePointResultWire::
// parse`), the schema-version gate and the consistency check
// (`into_runtime_parts`). Callers that report the stages differently call the
// two steps separately.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/error.hpp"
#include "core/json_codec.hpp"
#include "core/results.hpp"
#include "core/results_json.hpp"

namespace lunor {

// Stored schema versions this engine reads.
inline constexpr std::uint32_t kMinDiagnosticsSchemaVersion = 1;
inline constexpr std::uint32_t kMaxDiagnosticsSchemaVersion = 2;

// The stored form of a Diagnostics record: its members and the unrecognised
// keys of the same JSON object.
struct DiagnosticsWire {
  Diagnostics diagnostics;
  json::Value::Object extra_fields;  // sorted by key, byte-wise

  // The schema gate: versions 1 and 2 pass unchanged (the version stays as
  // read); any other is InvalidInput.
  Result<std::pair<Diagnostics, json::Value::Object>> into_runtime_parts() &&;
};

// What reading a result text gives: the validated result and the two maps of
// unrecognised keys.
struct OfflineResultParts {
  OfflineChangePointResult result;
  json::Value::Object result_extra_fields;
  json::Value::Object diagnostics_extra_fields;
};

// The stored form of an OfflineChangePointResult.
struct OfflineChangePointResultWire {
  std::vector<std::uint64_t> breakpoints;
  std::vector<std::uint64_t> change_points;
  std::optional<std::vector<double>> scores;
  std::optional<std::vector<SegmentStats>> segments;
  DiagnosticsWire diagnostics;
  json::Value::Object extra_fields;  // sorted by key, byte-wise

  // The wire record of a result and the unrecognised keys it carries (both
  // maps empty for a result a detector produced).
  static OfflineChangePointResultWire from_result(OfflineChangePointResult result,
                                                  json::Value::Object result_extra_fields = {},
                                                  json::Value::Object diagnostics_extra_fields = {});

  // The JSON reader: one JSON text, white space (space, tab, line feed,
  // carriage return) around it allowed. Its errors carry the reader's text
  // with the position ("missing field `notes` at line 1 column 80").
  static json::Parsed<OfflineChangePointResultWire> read(std::string_view text);
  // The same, with a reader error as InvalidInput holding that text.
  static Result<OfflineChangePointResultWire> parse(std::string_view text);

  // The compact JSON text: "breakpoints", "change_points", "scores" and
  // "segments" (each only when present), "diagnostics", then the result-level
  // unrecognised keys in ascending key order. Never fails.
  std::string serialize() const;

  // The schema gate, then the result assembled exactly as stored and checked
  // with OfflineChangePointResult::validate(diagnostics.n).
  Result<OfflineResultParts> into_runtime_parts() &&;
};

// Shorthands for the whole road in each direction.
std::string offline_result_to_json(const OfflineChangePointResult& result,
                                   const json::Value::Object& result_extra_fields = {},
                                   const json::Value::Object& diagnostics_extra_fields = {});
Result<OfflineResultParts> offline_result_from_json(std::string_view text);

}  // namespace lunor

namespace lunor::json {

template <>
struct Codec<DiagnosticsWire> {
  static Parsed<DiagnosticsWire> read(Reader& r);
  static void write(Writer& w, const DiagnosticsWire& v);
};

template <>
struct Codec<OfflineChangePointResultWire> {
  static Parsed<OfflineChangePointResultWire> read(Reader& r);
  static void write(Writer& w, const OfflineChangePointResultWire& v);
};

}  // namespace lunor::json
