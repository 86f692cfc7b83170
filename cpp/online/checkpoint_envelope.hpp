// The checkpoint envelope: the record around one encoded detector state (who
// wrote it, the state layout version, the engine build, when, a CRC-32 of the
// payload and how the payload is encoded), its checks, and its one external
// form, a compact JSON text. The reader also takes the older "legacy v0" text
// and turns it into the current record.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "online/checkpoint_payload.hpp"

namespace lunor {

enum class PayloadCodec : std::uint8_t { Json, Prax };

// "json" or "prax".
std::string_view payload_codec_name(PayloadCodec codec) noexcept;

inline constexpr std::uint32_t kCheckpointStateSchemaVersion = 1;
inline constexpr std::uint32_t kMinCheckpointStateSchemaVersion = 0;
inline constexpr std::uint32_t kMaxCheckpointStateSchemaVersion = 1;
inline constexpr std::string_view kCheckpointMigrationGuide = "lunor/docs/templates/schema_migration.md";

struct CheckpointEnvelope {
  std::string detector_id;
  std::uint32_t state_schema_version = kCheckpointStateSchemaVersion;
  std::string engine_fingerprint;
  std::int64_t created_at_ns = 0;
  std::uint32_t payload_crc32 = 0;
  PayloadCodec payload_codec = PayloadCodec::Json;
  Bytes payload;

  // Non-blank detector id and fingerprint, created_at_ns >= 0, a supported
  // schema version, in this order. Never looks at the payload.
  Status validate_metadata() const;
  // The stored CRC against the payload's.
  Status verify_payload_crc32() const;

  friend bool operator==(const CheckpointEnvelope&, const CheckpointEnvelope&) = default;
};

// "lunor-online/0.1.0/{os}-{arch}" of the build target.
std::string checkpoint_engine_fingerprint();

// CRC-32 (IEEE 802.3, reflected, initial value and final XOR all ones).
std::uint32_t payload_crc32(std::span<const std::uint8_t> bytes) noexcept;

// Wall-clock time in nanoseconds since the Unix epoch; ResourceLimit when
// the clock is before the epoch or the value passes the i64 range.
Result<std::int64_t> now_unix_ns();
// The conversion behind now_unix_ns, from a clock reading.
Result<std::int64_t> unix_ns_from_clock(std::int64_t seconds, std::int64_t nanoseconds);

// Versions 0 and 1 are readable; anything newer points to the migration guide.
Status validate_checkpoint_state_schema_version(std::uint32_t version);

// A new envelope around an encoded payload: schema version 1, this engine's
// fingerprint, the time now, the payload's CRC; checked before it is returned.
Result<CheckpointEnvelope> make_checkpoint_envelope(std::string detector_id, PayloadCodec codec, Bytes payload);

// The compact JSON text (keys in field order, payload as an array of byte
// values), only for an envelope that passes both checks.
Result<std::string> encode_checkpoint_envelope(const CheckpointEnvelope& envelope);

// A version 1 or legacy text into a checked envelope. Does not look inside
// the payload and does not compare the detector id with anything.
Result<CheckpointEnvelope> decode_checkpoint_envelope(std::string_view text);

}  // namespace lunor

namespace lunor::json {

template <>
struct Codec<PayloadCodec> {
  static constexpr std::string_view kVariants[] = {"json", "prax"};
  template <class R>
  static Parsed<PayloadCodec> read(R& r) {
    return r.read_enum(std::span<const std::string_view>(kVariants),
                       [](std::size_t index, auto& access) -> Parsed<PayloadCodec> {
                         LUNOR_TRY(access.unit());
                         return index == 0 ? PayloadCodec::Json : PayloadCodec::Prax;
                       });
  }
  static void write(Writer& w, PayloadCodec c) { w.string(kVariants[static_cast<std::size_t>(c)]); }
};

template <>
struct Record<CheckpointEnvelope> {
  static constexpr std::string_view expecting = "struct CheckpointEnvelope";
  static constexpr auto fields = std::make_tuple(
      field("detector_id", &CheckpointEnvelope::detector_id),
      field("state_schema_version", &CheckpointEnvelope::state_schema_version),
      field("engine_fingerprint", &CheckpointEnvelope::engine_fingerprint),
      field("created_at_ns", &CheckpointEnvelope::created_at_ns),
      field("payload_crc32", &CheckpointEnvelope::payload_crc32),
      field("payload_codec", &CheckpointEnvelope::payload_codec), field("payload", &CheckpointEnvelope::payload));
};

}  // namespace lunor::json
