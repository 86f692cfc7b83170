/*
 * Moves offline results between their runtime form and their JSON wire form, and keeps the unknown
 * members of the result and of its diagnostics so they are written back out. Writing goes through
 * from_result and then serialize. Reading goes through parse, which decodes the text with the
 * codecs below, and then into_runtime_parts, which checks the diagnostics schema version and
 * validates the whole record against the diagnostics' n. The result wire holds a DiagnosticsWire,
 * whose reader buffers every member before it picks out the Diagnostics fields.
 */
#include "core/schema_migration.hpp"

#include "core/text.hpp"

namespace lunor {

// Both bounds of the supported range are inclusive; a version outside it is rejected before any
// part is handed out.
Result<std::pair<Diagnostics, json::Value::Object>> DiagnosticsWire::into_runtime_parts() && {
  const std::uint32_t v = diagnostics.schema_version;
  if (v < kMinDiagnosticsSchemaVersion || v > kMaxDiagnosticsSchemaVersion) {
    return LunorError::invalid_input(text::format(
        "{} schema_version={} is unsupported; supported versions are {}..={}. See {} for migration guidance.",
        "Diagnostics", v, kMinDiagnosticsSchemaVersion, kMaxDiagnosticsSchemaVersion,
        "lunor/docs/templates/schema_migration.md"));
  }
  // The object is consumed here: the diagnostics and their unknown members are moved out, so the
  // wire must not be used afterwards.
  return std::pair<Diagnostics, json::Value::Object>(std::move(diagnostics), std::move(extra_fields));
}

// Runs no check, so an invalid result is written as it stands.
OfflineChangePointResultWire OfflineChangePointResultWire::from_result(OfflineChangePointResult result,
                                                                       json::Value::Object result_extra_fields,
                                                                       json::Value::Object diagnostics_extra_fields) {
  OfflineChangePointResultWire w;
  w.breakpoints = std::move(result.breakpoints);
  w.change_points = std::move(result.change_points);
  w.scores = std::move(result.scores);
  w.segments = std::move(result.segments);
  w.diagnostics.diagnostics = std::move(result.diagnostics);
  w.diagnostics.extra_fields = std::move(diagnostics_extra_fields);
  w.extra_fields = std::move(result_extra_fields);
  return w;
}

json::Parsed<OfflineChangePointResultWire> OfflineChangePointResultWire::read(std::string_view text) {
  return json::read_text<OfflineChangePointResultWire>(text);
}

// Converts a JSON read failure into a LunorError, so callers deal with a single error type.
Result<OfflineChangePointResultWire> OfflineChangePointResultWire::parse(std::string_view text) {
  auto r = read(text);
  if (!r.ok()) return r.error().to_lunor_error();
  return std::move(r).value();
}

std::string OfflineChangePointResultWire::serialize() const { return json::write_text(*this); }

// The version check runs first. Then validate uses the stored diagnostics.n as n, so a record
// whose breakpoints end at some other n is rejected. The extra members are moved into the parts
// only after both checks pass.
Result<OfflineResultParts> OfflineChangePointResultWire::into_runtime_parts() && {
  LUNOR_ASSIGN(auto diag, std::move(diagnostics).into_runtime_parts());
  OfflineResultParts parts;
  parts.result.breakpoints = std::move(breakpoints);
  parts.result.change_points = std::move(change_points);
  parts.result.scores = std::move(scores);
  parts.result.segments = std::move(segments);
  parts.result.diagnostics = std::move(diag.first);
  LUNOR_TRY(parts.result.validate(parts.result.diagnostics.n));
  parts.result_extra_fields = std::move(extra_fields);
  parts.diagnostics_extra_fields = std::move(diag.second);
  return parts;
}

// Copies the result and both member maps, because from_result takes them by value.
std::string offline_result_to_json(const OfflineChangePointResult& result,
                                   const json::Value::Object& result_extra_fields,
                                   const json::Value::Object& diagnostics_extra_fields) {
  return OfflineChangePointResultWire::from_result(result, result_extra_fields, diagnostics_extra_fields)
      .serialize();
}

// Fails on malformed JSON, on an unsupported schema version, or on any rule that validate
// enforces.
Result<OfflineResultParts> offline_result_from_json(std::string_view text) {
  LUNOR_ASSIGN(auto wire, OfflineChangePointResultWire::parse(text));
  return std::move(wire).into_runtime_parts();
}

}  // namespace lunor

namespace lunor::json {

// Every member of the diagnostics object is buffered first; the Diagnostics
// record then takes the members named after its fields (in the order of the
// text), and what is left becomes the unrecognised keys.
Parsed<DiagnosticsWire> Codec<DiagnosticsWire>::read(Reader& r) {
  return r.read_map("struct DiagnosticsWire", [](Reader::MapAccess& map) -> Parsed<DiagnosticsWire> {
    FlatMembers members;
    std::string key;
    while (true) {
      // next_key fills key and answers whether another member follows; key is cleared after each
      // use because it has been moved from.
      LUNOR_ASSIGN(bool more, map.next_key(key));
      if (!more) break;
      LUNOR_TRY(map.begin_value());
      LUNOR_ASSIGN(Content value, map.value().read_content());
      // Every member, known or not, is buffered in the order of the text.
      members.emplace_back(std::in_place, std::move(key), std::move(value));
      key.clear();
    }
    DiagnosticsWire out;
    // If any Diagnostics field cannot be read, the whole diagnostics object fails.
    LUNOR_ASSIGN(out.diagnostics, read_flattened<Diagnostics>(members));
    out.extra_fields = remaining_members(std::move(members));
    return out;
  });
}

// The known Diagnostics fields are written first, then the unknown members in their stored order.
void Codec<DiagnosticsWire>::write(Writer& w, const DiagnosticsWire& v) {
  w.begin_object();
  RecordCodec<Diagnostics>::write_members(w, v.diagnostics);
  for (const auto& [k, value] : v.extra_fields) {
    w.key(k);
    w.value(value);
  }
  w.end_object();
}

// The recognised members are read as they come; every other member is
// buffered and becomes an unrecognised key (the last of repeats wins).
Parsed<OfflineChangePointResultWire> Codec<OfflineChangePointResultWire>::read(Reader& r) {
  return r.read_map("struct OfflineChangePointResultWire",
                    [](Reader::MapAccess& map) -> Parsed<OfflineChangePointResultWire> {
                      // Each known member starts empty, so a second occurrence is caught as a
                      // duplicate. scores and segments are doubly optional so that a missing
                      // member can be told apart from one that is present but null.
                      std::optional<std::vector<std::uint64_t>> breakpoints;
                      std::optional<std::vector<std::uint64_t>> change_points;
                      std::optional<std::optional<std::vector<double>>> scores;
                      std::optional<std::optional<std::vector<SegmentStats>>> segments;
                      std::optional<DiagnosticsWire> diagnostics;
                      FlatMembers others;
                      std::string key;
                      while (true) {
                        LUNOR_ASSIGN(bool more, map.next_key(key));
                        if (!more) break;
                        if (key == "breakpoints") {
                          // A repeated known key fails the read before its value is read.
                          if (breakpoints) return Error::duplicate_field(key);
                          LUNOR_TRY(map.begin_value());
                          LUNOR_ASSIGN(breakpoints, Codec<std::vector<std::uint64_t>>::read(map.value()));
                        } else if (key == "change_points") {
                          if (change_points) return Error::duplicate_field(key);
                          LUNOR_TRY(map.begin_value());
                          LUNOR_ASSIGN(change_points, Codec<std::vector<std::uint64_t>>::read(map.value()));
                        } else if (key == "scores") {
                          if (scores) return Error::duplicate_field(key);
                          LUNOR_TRY(map.begin_value());
                          LUNOR_ASSIGN(scores, Codec<std::optional<std::vector<double>>>::read(map.value()));
                        } else if (key == "segments") {
                          if (segments) return Error::duplicate_field(key);
                          LUNOR_TRY(map.begin_value());
                          LUNOR_ASSIGN(segments,
                                       Codec<std::optional<std::vector<SegmentStats>>>::read(map.value()));
                        } else if (key == "diagnostics") {
                          if (diagnostics) return Error::duplicate_field(key);
                          LUNOR_TRY(map.begin_value());
                          LUNOR_ASSIGN(diagnostics, Codec<DiagnosticsWire>::read(map.value()));
                        } else {
                          // Unknown members are buffered as raw content and, unlike known ones,
                          // may repeat.
                          LUNOR_TRY(map.begin_value());
                          LUNOR_ASSIGN(Content value, map.value().read_content());
                          others.emplace_back(std::in_place, std::move(key), std::move(value));
                        }
                        // Needed because the unknown-member branch moves key away.
                        key.clear();
                      }
                      // breakpoints, change_points and diagnostics are required; scores and
                      // segments may be missing.
                      if (!breakpoints) return Error::missing_field("breakpoints");
                      if (!change_points) return Error::missing_field("change_points");
                      if (!diagnostics) return Error::missing_field("diagnostics");
                      OfflineChangePointResultWire out;
                      out.breakpoints = std::move(*breakpoints);
                      out.change_points = std::move(*change_points);
                      // Only members that were present are copied; a null scores or segments value
                      // leaves the member absent in the record.
                      if (scores) out.scores = std::move(*scores);
                      if (segments) out.segments = std::move(*segments);
                      out.diagnostics = std::move(*diagnostics);
                      out.extra_fields = remaining_members(std::move(others));
                      return out;
                    });
}

void Codec<OfflineChangePointResultWire>::write(Writer& w, const OfflineChangePointResultWire& v) {
  w.begin_object();
  w.key("breakpoints");
  Codec<std::vector<std::uint64_t>>::write(w, v.breakpoints);
  w.key("change_points");
  Codec<std::vector<std::uint64_t>>::write(w, v.change_points);
  // Absent scores and segments are left out of the output, not written as null.
  if (v.scores) {
    w.key("scores");
    Codec<std::vector<double>>::write(w, *v.scores);
  }
  if (v.segments) {
    w.key("segments");
    Codec<std::vector<SegmentStats>>::write(w, *v.segments);
  }
  w.key("diagnostics");
  Codec<DiagnosticsWire>::write(w, v.diagnostics);
  // Unknown result members come last, after diagnostics.
  for (const auto& [k, value] : v.extra_fields) {
    w.key(k);
    w.value(value);
  }
  w.end_object();
}

}  // namespace lunor::json
