// Any byte string through the JSON reader: no crash, and whatever it accepts
// the writer writes back to a text it reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "core/json.hpp"

using namespace lunor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const json::Parsed<json::Value> value = json::parse_value(text);

  // Buffering a value must accept exactly what the value reader accepts and
  // agree with it member for member.
  json::Reader content_reader(text);
  json::Parsed<json::Content> content = content_reader.read_content();
  const bool content_ok = content.ok() && content_reader.finish().ok();
  fuzz::require(content_ok == value.ok(), "content and value readers disagree on acceptance");

  json::Reader skipper(text);
  const bool skipped = skipper.skip_value().ok() && skipper.finish().ok();
  if (value.ok()) fuzz::require(skipped, "a text the value reader accepts fails the syntax check");
  if (!value.ok()) {
    fuzz::require(value.error().has_position(), "a reader error without its position");
    return 0;
  }
  fuzz::require(content->to_value() == *value, "buffered content converts to another value");

  // A buffered value is read back through the same reader and gives the same
  // value, whole.
  json::ContentReader buffered(*content);
  const json::Parsed<json::Value> reread = buffered.reader().read_value();
  fuzz::require(reread.ok(), "a buffered value does not read back");
  fuzz::require(*reread == *value, "a buffered value reads back as another value");
  fuzz::require(buffered.reader().finish().ok(), "a buffered value reads back with characters left");

  const std::string written = json::write_value(*value);
  const json::Parsed<json::Value> again = json::parse_value(written);
  fuzz::require(again.ok(), "the writer's text does not read back");
  fuzz::require(*again == *value, "the writer's text reads back as another value");
  fuzz::require(json::write_value(*again) == written, "writing is not stable");
  return 0;
}
