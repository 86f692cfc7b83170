// Any byte string through the stored form of an offline result: no crash,
// and a result it accepts is written and read back unchanged, unknown keys
// included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "check.hpp"
#include "core/schema_migration.hpp"

using namespace lunor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Parsed<OfflineChangePointResultWire> wire = OfflineChangePointResultWire::read(text);
  if (!wire.ok()) return 0;
  // The wire record alone (before the schema gate and the checks) is written
  // to a text that reads back as the same record.
  const std::string wire_text = wire->serialize();
  json::Parsed<OfflineChangePointResultWire> wire_again = OfflineChangePointResultWire::read(wire_text);
  fuzz::require(wire_again.ok(), "a written wire record does not read back");
  fuzz::require(wire_again->serialize() == wire_text, "a wire record changes on a second write");

  Result<OfflineResultParts> parts = std::move(wire).value().into_runtime_parts();
  if (!parts.ok()) return 0;
  const std::string written =
      offline_result_to_json(parts->result, parts->result_extra_fields, parts->diagnostics_extra_fields);
  fuzz::require(written == wire_text, "the result's text differs from its wire record's");
  Result<OfflineResultParts> again = offline_result_from_json(written);
  fuzz::require(again.ok(), "an accepted result does not read back");
  fuzz::require(again->result == parts->result, "the result changes through its text");
  fuzz::require(again->result_extra_fields == parts->result_extra_fields, "result-level unknown keys change");
  fuzz::require(again->diagnostics_extra_fields == parts->diagnostics_extra_fields,
                "diagnostics-level unknown keys change");
  return 0;
}
