/*
 * Converts checkpoint envelopes to and from JSON text and checks them. Encoding runs the two
 * envelope checks (metadata, then payload CRC) and writes the record. Decoding first reads only
 * the two version fields to choose a path: a version 1 text is read straight into the record, and
 * a legacy text is read into its own layout, converted (codec name, hexadecimal CRC text, raw
 * payload) and put through the same two checks. make_checkpoint_envelope stamps the current time,
 * engine fingerprint and CRC onto a new record. Every CRC here comes from the zlib-based
 * payload_crc32.
 */
#include "online/checkpoint_envelope.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace lunor {

namespace {

// Which form a text holds: a present state_schema_version means version 1,
// otherwise a schema_version means legacy.
struct CheckpointVersionMarker {
  // decode_checkpoint_envelope tests this field first, so a text carrying both fields is read as
  // version 1.
  std::optional<std::uint32_t> state_schema_version;
  std::optional<std::uint32_t> schema_version;
};

// The exact characters of a JSON value inside a larger text.
struct RawJson {
  // Keeps the characters as written, so a CRC can be computed over exactly the bytes the legacy
  // writer saw.
  std::string text;
};

// The legacy layout: schema_version becomes state_schema_version, engine_version becomes
// engine_fingerprint, and the CRC is hexadecimal text rather than a number.
struct LegacyCheckpointEnvelopeV0 {
  std::uint32_t schema_version = 0;
  std::string detector_id;
  std::string engine_version;
  std::int64_t created_at_ns = 0;
  std::string payload_crc32;
  std::string payload_codec;
  RawJson payload;
};

}  // namespace

namespace json {

template <>
struct Record<CheckpointVersionMarker> {
  static constexpr std::string_view expecting = "struct CheckpointVersionMarker";
  static constexpr auto fields = std::make_tuple(field("state_schema_version", &CheckpointVersionMarker::state_schema_version),
                                                 field("schema_version", &CheckpointVersionMarker::schema_version));
};

template <>
struct Codec<RawJson> {
  template <class R>
  static Parsed<RawJson> read(R& r) {
    // The view points into the input text, so it is copied into an owned string that outlives the
    // reader.
    LUNOR_ASSIGN(std::string_view raw, r.read_raw());
    return RawJson{std::string(raw)};
  }
};

template <>
struct Record<LegacyCheckpointEnvelopeV0> {
  static constexpr std::string_view expecting = "struct LegacyCheckpointEnvelopeV0";
  static constexpr auto fields = std::make_tuple(
      field("schema_version", &LegacyCheckpointEnvelopeV0::schema_version),
      field("detector_id", &LegacyCheckpointEnvelopeV0::detector_id),
      field("engine_version", &LegacyCheckpointEnvelopeV0::engine_version),
      field("created_at_ns", &LegacyCheckpointEnvelopeV0::created_at_ns),
      field("payload_crc32", &LegacyCheckpointEnvelopeV0::payload_crc32),
      field("payload_codec", &LegacyCheckpointEnvelopeV0::payload_codec),
      field("payload", &LegacyCheckpointEnvelopeV0::payload));
};

}  // namespace json

namespace {

// Eight lower-case hex digits, zero padded, so 0xab gives "000000ab". The buffer holds nine
// characters to leave room for the NUL.
std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// A view over the same characters with no copy. It is valid only while the string it views lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

#if defined(__linux__)
constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kTargetOs = "macos";
#elif defined(_WIN32)
constexpr std::string_view kTargetOs = "windows";
#else
constexpr std::string_view kTargetOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kTargetArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kTargetArch = "x86";
#else
constexpr std::string_view kTargetArch = "unknown";
#endif

// A legacy CRC written as hexadecimal text: an optional "0x" (lower-case x),
// then an optional "+" and one or more hex digits fitting in 32 bits.
Result<std::uint32_t> parse_legacy_crc(std::string_view text) {
  std::string_view digits = text;
  // Only a lower-case "0x" prefix is stripped, so "0X1f" fails on the 'X'. Digits may be either
  // case, and "0x+1f" parses to 31.
  if (digits.size() >= 2 && digits.substr(0, 2) == "0x") digits.remove_prefix(2);
  const auto reason = [&](std::string_view why) {
    return LunorError::invalid_input(
        text::format("legacy checkpoint payload_crc32='{}' is invalid: {}", text, why));
  };
  if (digits.empty()) return reason("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return reason("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return reason("invalid digit found in string");
    }
    value = value * 16 + static_cast<std::uint64_t>(d);
    // The check runs after every digit, and the accumulator is 64-bit, so it cannot wrap first.
    // The largest value reached is 0xffffffff * 16 + 15. Leading zeros are harmless: "000000001"
    // stays at 1, while "100000000" fails on its ninth digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return reason("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

std::string crc_mismatch(std::string_view prefix, std::uint32_t expected, std::uint32_t observed) {
  return text::format("{}checkpoint payload crc32 mismatch: expected=0x{}, observed=0x{}", prefix, hex8(expected),
                      hex8(observed));
}

Result<CheckpointEnvelope> decode_legacy(std::string_view text) {
  auto legacy = json::read_text<LegacyCheckpointEnvelopeV0>(text);
  if (!legacy.ok()) {
    return LunorError::invalid_input("checkpoint envelope legacy v0 parse failed: " + legacy.error().display());
  }
  LegacyCheckpointEnvelopeV0& v0 = legacy.value();
  PayloadCodec codec;
  // Codec names must match exactly and are case-sensitive; "JSON" is refused.
  if (v0.payload_codec == "prax") {
    codec = PayloadCodec::Prax;
  } else if (v0.payload_codec == "json") {
    codec = PayloadCodec::Json;
  } else {
    return LunorError::invalid_input(text::format(
        "checkpoint payload_codec '{}' is unsupported; expected one of: json, prax", v0.payload_codec));
  }
  // The CRC text is parsed before the payload, so a malformed CRC is refused even when the payload
  // is well formed.
  LUNOR_ASSIGN(const std::uint32_t expected, parse_legacy_crc(v0.payload_crc32));

  Bytes payload;
  const std::string& raw = v0.payload.text;
  if (codec == PayloadCodec::Prax) {
    // A prax payload is a JSON array of byte values. The CRC is compared against the decoded
    // bytes, not against the array text.
    auto bytes = json::read_text<Bytes>(raw);
    if (!bytes.ok()) {
      return LunorError::invalid_input("legacy checkpoint payload parse failed (codec=prax): " +
                                       bytes.error().display());
    }
    payload = std::move(bytes).value();
    const std::uint32_t observed = payload_crc32(payload);
    if (observed != expected) return LunorError::invalid_input(crc_mismatch("legacy ", expected, observed));
  } else {
    // The CRC may have been taken over the payload as it stands in the text
    // or over its canonical form (compact, keys sorted).
    const std::uint32_t observed_raw = payload_crc32(bytes_of(raw));
    // The raw form is tried first. Whichever form matches is the one stored, so the later
    // verify_payload_crc32 sees the same bytes the CRC was checked against.
    if (observed_raw == expected) {
      payload.assign(raw.begin(), raw.end());
    } else {
      auto value = json::parse_value(raw);
      if (!value.ok()) {
        return LunorError::invalid_input("legacy checkpoint payload parse failed (codec=json): " +
                                         value.error().display());
      }
      json::Writer w;
      w.value(value.value());
      const std::string canonical = w.take();
      const std::uint32_t observed_canonical = payload_crc32(bytes_of(canonical));
      if (observed_canonical != expected) {
        return LunorError::invalid_input(text::format(
            "legacy checkpoint payload crc32 mismatch: expected=0x{}, observed_raw=0x{}, observed_canonical=0x{}",
            hex8(expected), hex8(observed_raw), hex8(observed_canonical)));
      }
      payload.assign(canonical.begin(), canonical.end());
    }
  }

  // Positional initialisation follows CheckpointEnvelope's member order: id, schema version,
  // fingerprint, time, CRC, codec, payload.
  CheckpointEnvelope envelope{std::move(v0.detector_id), v0.schema_version, std::move(v0.engine_version),
                              v0.created_at_ns,          expected,          codec,
                              std::move(payload)};
  // Refuses a legacy schema_version outside 0..1, a blank id or engine version, and a negative
  // creation time.
  LUNOR_TRY(envelope.validate_metadata());
  LUNOR_TRY(envelope.verify_payload_crc32());
  return envelope;
}

}  // namespace

std::string_view payload_codec_name(PayloadCodec codec) noexcept {
  // The enum value is used as the index, so Json (0) and Prax (1) must stay in the same order as
  // kVariants.
  return json::Codec<PayloadCodec>::kVariants[static_cast<std::size_t>(codec)];
}

std::string checkpoint_engine_fingerprint() {
  return text::format("lunor-online/0.1.0/{}-{}", kTargetOs, kTargetArch);
}

std::uint32_t payload_crc32(std::span<const std::uint8_t> bytes) noexcept {
  // crc32_z(0, Z_NULL, 0) yields the starting value. crc32_z takes a size_t length, so the span
  // size needs no narrowing. An empty span gives 0.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

// Nanoseconds are added as given, with no range check. For example, 1 s and 5 ns gives 1000000005.
Result<std::int64_t> unix_ns_from_clock(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) {
    return LunorError::resource_limit(text::format(
        "system clock before UNIX epoch; cannot timestamp checkpoint: the clock reads {} s and {} ns",
        seconds, nanoseconds));
  }
  std::int64_t ns = 0;
  // Seconds past about 9.22e9 overflow the product, and overflow on either the product or the sum
  // is refused rather than wrapped.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, nanoseconds, &ns)) {
    return LunorError::resource_limit("system timestamp overflow while constructing checkpoint");
  }
  return ns;
}

Result<std::int64_t> now_unix_ns() {
  timespec ts{};
  // errno is read right after the failed call, before anything else can change it.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    return LunorError::resource_limit(
        text::format("system clock unavailable; cannot timestamp checkpoint: {}", std::strerror(errno)));
  }
  return unix_ns_from_clock(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec));
}

Status validate_checkpoint_state_schema_version(std::uint32_t version) {
  // Both bounds are inclusive.
  if (version >= kMinCheckpointStateSchemaVersion && version <= kMaxCheckpointStateSchemaVersion) return {};
  return LunorError::invalid_input(text::format(
      "checkpoint state_schema_version={} is unsupported; supported versions are {}..={}. See {} for migration "
      "guidance.",
      version, kMinCheckpointStateSchemaVersion, kMaxCheckpointStateSchemaVersion, kCheckpointMigrationGuide));
}

Status CheckpointEnvelope::validate_metadata() const {
  // The checks run in order and the first failure is returned, so a blank id hides a bad version.
  if (unicode::is_blank(detector_id)) return LunorError::invalid_input("checkpoint detector_id must be non-empty");
  if (unicode::is_blank(engine_fingerprint)) {
    return LunorError::invalid_input("checkpoint engine_fingerprint must be non-empty");
  }
  if (created_at_ns < 0) {
    return LunorError::invalid_input(text::format("checkpoint created_at_ns must be >= 0; got {}", created_at_ns));
  }
  return validate_checkpoint_state_schema_version(state_schema_version);
}

Status CheckpointEnvelope::verify_payload_crc32() const {
  // Qualified because the member payload_crc32 hides the free function of the same name.
  const std::uint32_t observed = lunor::payload_crc32(payload);
  if (observed != payload_crc32) return LunorError::invalid_input(crc_mismatch("", payload_crc32, observed));
  return {};
}

Result<CheckpointEnvelope> make_checkpoint_envelope(std::string detector_id, PayloadCodec codec, Bytes payload) {
  // The clock is read first; if it fails, no envelope is built.
  LUNOR_ASSIGN(const std::int64_t created_at_ns, now_unix_ns());
  CheckpointEnvelope envelope;
  envelope.detector_id = std::move(detector_id);
  envelope.state_schema_version = kCheckpointStateSchemaVersion;
  envelope.engine_fingerprint = checkpoint_engine_fingerprint();
  envelope.created_at_ns = created_at_ns;
  // The CRC must be taken before the payload is moved into the envelope two lines below.
  envelope.payload_crc32 = lunor::payload_crc32(payload);
  envelope.payload_codec = codec;
  envelope.payload = std::move(payload);
  // A fresh envelope still goes through both checks, so a blank detector_id is refused here rather
  // than at write time.
  LUNOR_TRY(envelope.validate_metadata());
  LUNOR_TRY(envelope.verify_payload_crc32());
  return envelope;
}

Result<std::string> encode_checkpoint_envelope(const CheckpointEnvelope& envelope) {
  // An envelope whose payload was changed after its CRC was set is refused instead of being
  // written with a stale CRC.
  LUNOR_TRY(envelope.validate_metadata());
  LUNOR_TRY(envelope.verify_payload_crc32());
  // The record writer keeps field order and writes the payload as an array
  // of byte values; it cannot fail.
  return json::write_text(envelope);
}

Result<CheckpointEnvelope> decode_checkpoint_envelope(std::string_view text) {
  // On the version 1 path the whole text is parsed twice: once for the marker and once for the
  // record.
  auto marker = json::read_text<CheckpointVersionMarker>(text);
  if (!marker.ok()) {
    return LunorError::invalid_input("checkpoint envelope JSON parse failed: " + marker.error().display());
  }
  if (marker->state_schema_version.has_value()) {
    auto envelope = json::read_text<CheckpointEnvelope>(text);
    if (!envelope.ok()) {
      return LunorError::invalid_input("checkpoint envelope v1 parse failed (expected canonical fields): " +
                                       envelope.error().display());
    }
    LUNOR_TRY(envelope->validate_metadata());
    LUNOR_TRY(envelope->verify_payload_crc32());
    return std::move(envelope).value();
  }
  // Reached only when state_schema_version is absent.
  if (marker->schema_version.has_value()) return decode_legacy(text);
  return LunorError::invalid_input(
      "checkpoint envelope must contain 'state_schema_version' (v1) or 'schema_version' (legacy v0)");
}

}  // namespace lunor
