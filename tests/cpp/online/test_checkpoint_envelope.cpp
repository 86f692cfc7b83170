/*
 * Tests the checkpoint envelope that wraps a detector's saved payload with its id, state schema
 * version, engine fingerprint, creation time, codec and a CRC-32 of the payload bytes. Encoding
 * checks the metadata and the CRC before writing. Decoding reads the version markers first, then
 * parses either the current form or the legacy v0 form, then applies the same checks, each stage
 * with its own message prefix. Legacy texts carry the CRC as a hex string, name the engine
 * differently and embed the payload as raw JSON; they come back as current envelopes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "online/checkpoint_envelope.hpp"

namespace lunor {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Eight lowercase hex digits with leading zeros, as the mismatch messages print CRCs; 31 becomes
// 0000001f.
std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The CRC is computed from the final payload, so the sample passes CRC verification.
CheckpointEnvelope sample(PayloadCodec codec = PayloadCodec::Prax, Bytes payload = {1, 2, 255}) {
  CheckpointEnvelope e;
  e.detector_id = "cusum";
  e.state_schema_version = 1;
  e.engine_fingerprint = "lunor-online/0.1.0/linux-x86_64";
  e.created_at_ns = 123;
  e.payload_codec = codec;
  e.payload = std::move(payload);
  e.payload_crc32 = payload_crc32(e.payload);
  return e;
}

// A failed encode is recorded as a test failure and yields an empty string, so later comparisons
// fail rather than crash.
std::string encoded(const CheckpointEnvelope& e) {
  auto text = encode_checkpoint_envelope(e);
  if (!text.ok()) ADD_FAILURE() << text.error().display();
  return text.ok() ? *text : std::string();
}

// Returns "decoded" on success so cases can expect acceptance as a string; every refusal must be
// of kind InvalidInput.
std::string decode_error(std::string_view text) {
  const auto r = decode_checkpoint_envelope(text);
  if (r.ok()) return "decoded";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  return r.error().message();
}

// A legacy text with the given CRC text, codec and raw payload.
std::string legacy(std::string_view crc, std::string_view codec, std::string_view payload,
                   std::uint32_t schema_version = 0) {
  // The CRC goes in as a JSON string and the payload is pasted unquoted, so it must already be
  // JSON text.
  return text::format(
      R"({"schema_version":{},"detector_id":"cusum","engine_version":"lunor 0.0.1","created_at_ns":5,)"
      R"("payload_crc32":"{}","payload_codec":"{}","payload":{}})",
      schema_version, crc, codec, payload);
}

TEST(CheckpointEnvelope, EncodesCompactlyInFieldOrderAndReadsBack) {
  const CheckpointEnvelope e = sample();
  const std::string text = encoded(e);
  // Members come out in declaration order without spaces, the CRC as a plain number, the codec in
  // lower case and the payload as an array of byte values.
  EXPECT_EQ(text, text::format(R"({"detector_id":"cusum","state_schema_version":1,)"
                               R"("engine_fingerprint":"lunor-online/0.1.0/linux-x86_64","created_at_ns":123,)"
                               R"("payload_crc32":{},"payload_codec":"prax","payload":[1,2,255]})",
                               e.payload_crc32));
  EXPECT_EQ(*decode_checkpoint_envelope(text), e);

  // A JSON payload travels as the byte values of its text, not nested JSON.
  const CheckpointEnvelope j = sample(PayloadCodec::Json, bytes_of(R"({"t":1})"));
  const std::string jtext = encoded(j);
  // These numbers are the byte values of the text {"t":1}.
  EXPECT_NE(jtext.find(R"("payload_codec":"json","payload":[123,34,116,34,58,49,125]})"), std::string::npos);
  EXPECT_EQ(*decode_checkpoint_envelope(jtext), j);

  // Strings are escaped.
  CheckpointEnvelope odd = sample();
  // A quote, a backslash and a newline each need escaping in the output.
  odd.engine_fingerprint = "a\"b\\c\n";
  EXPECT_EQ(*decode_checkpoint_envelope(encoded(odd)), odd);
}

TEST(CheckpointEnvelope, NewEnvelopesCarryVersionFingerprintTimeAndCrc) {
  // make_checkpoint_envelope fills in schema version 1, the current engine fingerprint, the clock
  // time in nanoseconds and the CRC of the given payload.
  const auto e = make_checkpoint_envelope("bocpd", PayloadCodec::Json, bytes_of("{}"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->detector_id, "bocpd");
  EXPECT_EQ(e->state_schema_version, 1u);
  EXPECT_EQ(e->engine_fingerprint, checkpoint_engine_fingerprint());
  // Only checks that the time is a plausible present-day reading, not an exact value.
  EXPECT_GT(e->created_at_ns, 1'600'000'000'000'000'000);
  EXPECT_EQ(e->payload_crc32, payload_crc32(bytes_of("{}")));
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(checkpoint_engine_fingerprint(), "lunor-online/0.1.0/linux-x86_64");
#endif
  // The standard check value of the IEEE CRC-32.
  EXPECT_EQ(payload_crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(payload_crc32({}), 0u);
}

TEST(CheckpointEnvelope, ClockReadingsBecomeNanosecondsOrResourceErrors) {
  EXPECT_EQ(*unix_ns_from_clock(1, 5), 1'000'000'005);
  // Seconds before the epoch are refused as a resource error whose message continues with further
  // detail.
  const auto before = unix_ns_from_clock(-1, 0);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(before.error().message().rfind("system clock before UNIX epoch; cannot timestamp checkpoint: ", 0), 0u);
  // i64 max / 1e9 is 9,223,372,036 s; times 1e9 plus 999,999,999 gives 9,223,372,036,999,999,999,
  // past the i64 max of 9,223,372,036,854,775,807, so the conversion must report overflow.
  const auto overflow = unix_ns_from_clock(std::numeric_limits<std::int64_t>::max() / 1'000'000'000, 999'999'999);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().kind(), ErrorKind::ResourceLimit);
  EXPECT_EQ(overflow.error().message(), "system timestamp overflow while constructing checkpoint");
}

TEST(CheckpointEnvelope, MetadataChecksInOrder) {
  const std::string schema2 =
      "checkpoint state_schema_version=2 is unsupported; supported versions are 0..=1. See "
      "lunor/docs/templates/schema_migration.md for migration guidance.";
  struct Case {
    std::string name;
    void (*change)(CheckpointEnvelope&);
    std::string error;  // empty: accepted
  };
  // Blank means only whitespace, including tab and no-break space, and the id is checked before
  // the fingerprint and the time. Padding around a non-blank value is accepted and kept as
  // written; versions 0 and 1 pass, 2 does not.
  const Case cases[] = {
      {"blank id", [](CheckpointEnvelope& e) { e.detector_id = " \t\u00a0"; }, "checkpoint detector_id must be non-empty"},
      {"blank id wins over all", [](CheckpointEnvelope& e) { e.detector_id = ""; e.engine_fingerprint = ""; e.created_at_ns = -1; },
       "checkpoint detector_id must be non-empty"},
      {"blank fingerprint", [](CheckpointEnvelope& e) { e.engine_fingerprint = "  "; },
       "checkpoint engine_fingerprint must be non-empty"},
      {"padded fingerprint", [](CheckpointEnvelope& e) { e.engine_fingerprint = " other-engine/9 "; }, ""},
      {"negative time", [](CheckpointEnvelope& e) { e.created_at_ns = -1; }, "checkpoint created_at_ns must be >= 0; got -1"},
      {"schema 0", [](CheckpointEnvelope& e) { e.state_schema_version = 0; }, ""},
      {"schema 2", [](CheckpointEnvelope& e) { e.state_schema_version = 2; }, schema2},
      {"id with a blank", [](CheckpointEnvelope& e) { e.detector_id = "bocpd "; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointEnvelope e = sample();
    c.change(e);
    const Status direct = e.validate_metadata();
    // The same checks guard writing and reading.
    const std::string text = json::write_text(e);
    if (c.error.empty()) {
      EXPECT_TRUE(direct.ok());
      EXPECT_EQ(*decode_checkpoint_envelope(text), e);
      EXPECT_TRUE(encode_checkpoint_envelope(e).ok());
    } else {
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(direct.error().message(), c.error);
      EXPECT_EQ(decode_error(text), c.error);
      EXPECT_EQ(encode_checkpoint_envelope(e).error().message(), c.error);
    }
  }
}

TEST(CheckpointEnvelope, CrcMismatchShowsBothValues) {
  CheckpointEnvelope e = sample();
  const std::string text = encoded(e);
  std::string altered = text;
  // Changing one payload byte after encoding leaves the stored CRC stale; the message shows the
  // stored value and the one computed from the altered bytes.
  altered.replace(altered.find("[1,2,255]"), 9, "[1,3,255]");
  const std::uint32_t observed = payload_crc32(Bytes{1, 3, 255});
  EXPECT_EQ(decode_error(altered), "checkpoint payload crc32 mismatch: expected=0x" + hex8(e.payload_crc32) +
                                       ", observed=0x" + hex8(observed));
  // Flipping the low bit turns the first byte from 1 to 0, so verification fails and encoding
  // refuses the envelope.
  e.payload[0] ^= 1;
  EXPECT_EQ(e.verify_payload_crc32().error().message().rfind("checkpoint payload crc32 mismatch: expected=0x", 0), 0u);
  EXPECT_FALSE(encode_checkpoint_envelope(e).ok());
}

TEST(CheckpointEnvelope, DecodeRefusalsByStage) {
  const std::string good = encoded(sample());
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Decoding stops at the first stage that rejects the text: JSON parsing into the version marker,
  // then finding a marker, then the full v1 parse, then the metadata checks.
  const std::string parse = "checkpoint envelope JSON parse failed: ";
  const std::string v1 = "checkpoint envelope v1 parse failed (expected canonical fields): ";
  const std::string neither =
      "checkpoint envelope must contain 'state_schema_version' (v1) or 'schema_version' (legacy v0)";
  struct Case {
    std::string name;
    std::string text;
    std::string error_prefix;
  };
  // A marker of the wrong type fails at the first stage and two null markers count as none, while
  // a bad codec or a CRC past 2^32 - 1 fails only in the full parse; codec names are
  // case-sensitive.
  const Case cases[] = {
      {"empty", "", parse + "EOF while parsing a value"},
      {"string", "\"x\"", parse + "invalid type: string \"x\", expected struct CheckpointVersionMarker"},
      {"null", "null", parse},
      {"not JSON", "{oops", parse},
      {"trailing text", good + " x", parse + "trailing characters"},
      {"marker not an integer", with("\"state_schema_version\":1", "\"state_schema_version\":\"1\""), parse},
      {"marker negative", with("\"state_schema_version\":1", "\"state_schema_version\":-1"), parse},
      {"no marker", "{\"detector_id\":\"cusum\"}", neither},
      {"both markers null", "{\"state_schema_version\":null,\"schema_version\":null}", neither},
      {"payload as string", with("[1,2,255]", "\"AQL/\""), v1 + "invalid type: string"},
      {"byte over 255", with("[1,2,255]", "[1,2,256]"), v1 + "invalid value: integer `256`, expected u8"},
      {"missing codec", with(",\"payload_codec\":\"prax\"", ""), v1 + "missing field `payload_codec`"},
      {"repeated key", with("{\"detector_id\":\"cusum\"", "{\"detector_id\":\"cusum\",\"detector_id\":\"cusum\""),
       v1 + "duplicate field `detector_id`"},
      {"unknown codec", with("\"prax\"", "\"zip\""), v1 + "unknown variant `zip`, expected `json` or `prax`"},
      {"codec in upper case", with("\"prax\"", "\"PRAX\""), v1 + "unknown variant `PRAX`"},
      {"crc beyond u32", with("\"payload_crc32\":", "\"payload_crc32\":4294967296"), v1},
      {"schema 2", with("\"state_schema_version\":1", "\"state_schema_version\":2"),
       "checkpoint state_schema_version=2 is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = decode_error(c.text);
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
}

TEST(CheckpointEnvelope, AcceptedVariationsOfTheVersionOneText) {
  const CheckpointEnvelope e = sample();
  const std::string good = encoded(e);
  // Keys in another order, an unknown key, the codec as a one-member object,
  // white space, and a legacy marker beside the current one.
  const std::string text = text::format(
      R"( { "payload" : [1,2,255], "extra": {"a":[1]}, "payload_codec": {"prax": null}, "created_at_ns": 123,)"
      R"( "schema_version": 7, "engine_fingerprint": "lunor-online/0.1.0/linux-x86_64", "payload_crc32": {},)"
      R"( "state_schema_version": 1, "detector_id": "cusum" } )",
      e.payload_crc32);
  // The unrelated schema_version 7 is ignored because the current marker is present.
  EXPECT_EQ(*decode_checkpoint_envelope(text), e);

  // An empty payload has CRC 0.
  const CheckpointEnvelope empty = sample(PayloadCodec::Json, {});
  EXPECT_EQ(empty.payload_crc32, 0u);
  EXPECT_EQ(*decode_checkpoint_envelope(encoded(empty)), empty);
}

TEST(CheckpointEnvelope, LegacyCrcTexts) {
  // An empty binary payload has CRC 0, so any other value read from the CRC
  // text shows up in the mismatch message.
  const auto mismatch = [](std::uint32_t expected) {
    return "legacy checkpoint payload crc32 mismatch: expected=0x" + hex8(expected) + ", observed=0x00000000";
  };
  const auto invalid = [](std::string_view crc, std::string_view why) {
    return text::format("legacy checkpoint payload_crc32='{}' is invalid: {}", crc, why);
  };
  struct Case {
    std::string crc;
    std::string error;
  };
  // The legacy CRC is hex with an optional lowercase 0x, then an optional plus sign, any number of
  // leading zeros and digits in either case, up to 32 bits. An upper-case 0X, no digits, a minus
  // sign, a leading space or more than eight significant digits are refused with the integer
  // parser's reason.
  const Case cases[] = {
      {"0x1f", mismatch(31)},
      {"1F", mismatch(31)},
      {"0000001f", mismatch(31)},
      {"+1f", mismatch(31)},
      {"0x+1f", mismatch(31)},
      {"0000000000001f", mismatch(31)},
      {"0xFFFFFFFF", mismatch(0xFFFFFFFFu)},
      {"0", "decoded"},
      {"0x0", "decoded"},
      {"0X1F", invalid("0X1F", "invalid digit found in string")},
      {"0x", invalid("0x", "cannot parse integer from empty string")},
      {"", invalid("", "cannot parse integer from empty string")},
      {"+", invalid("+", "invalid digit found in string")},
      {"-1", invalid("-1", "invalid digit found in string")},
      {" 1f", invalid(" 1f", "invalid digit found in string")},
      {"1ffffffff", invalid("1ffffffff", "number too large to fit in target type")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crc);
    EXPECT_EQ(decode_error(legacy(c.crc, "prax", "[]")), c.error);
  }
}

TEST(CheckpointEnvelope, LegacyTextsBecomeCurrentEnvelopes) {
  const Bytes bin{9, 8, 7};
  // Legacy CRC text with the 0x prefix, matching the bytes 9, 8, 7.
  const std::string crc = "0x" + hex8(payload_crc32(bin));
  for (std::uint32_t version : {0u, 1u}) {
    // Spaces inside the legacy payload array are accepted; engine_version becomes
    // engine_fingerprint and schema_version becomes state_schema_version.
    const auto e = decode_checkpoint_envelope(legacy(crc, "prax", "[9, 8, 7]", version));
    ASSERT_TRUE(e.ok()) << e.error().display();
    EXPECT_EQ(e->detector_id, "cusum");
    EXPECT_EQ(e->state_schema_version, version);
    EXPECT_EQ(e->engine_fingerprint, "lunor 0.0.1");
    EXPECT_EQ(e->created_at_ns, 5);
    EXPECT_EQ(e->payload_codec, PayloadCodec::Prax);
    EXPECT_EQ(e->payload, bin);
  }
  // A legacy version above 1 meets the same version check as current texts.
  EXPECT_EQ(decode_error(legacy(crc, "prax", "[9,8,7]", 2)).rfind("checkpoint state_schema_version=2 is unsupported", 0),
            0u);
  // With a null current marker the legacy form is read.
  std::string nulled = legacy(crc, "prax", "[9,8,7]");
  nulled.insert(1, "\"state_schema_version\":null,");
  EXPECT_TRUE(decode_checkpoint_envelope(nulled).ok());
}

TEST(CheckpointEnvelope, LegacyRefusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string error_prefix;
  };
  // The codec is checked before the CRC, so a bad codec beside the unparseable CRC zz still
  // reports the codec; codec names must match exactly, without case folding or trimming.
  const Case cases[] = {
      {"codec upper case before a bad CRC", legacy("zz", "PRAX", "[]"),
       "checkpoint payload_codec 'PRAX' is unsupported; expected one of: json, prax"},
      {"codec with a blank", legacy("0", "json ", "{}"),
       "checkpoint payload_codec 'json ' is unsupported; expected one of: json, prax"},
      {"binary payload as object", legacy("0", "prax", "{\"a\":1}"),
       "legacy checkpoint payload parse failed (codec=prax): invalid type: map"},
      {"binary byte out of range", legacy("0", "prax", "[300]"), "legacy checkpoint payload parse failed (codec=prax): "},
      {"missing key", R"({"schema_version":0,"detector_id":"cusum"})",
       "checkpoint envelope legacy v0 parse failed: missing field `engine_version`"},
      {"CRC as number", R"({"schema_version":0,"detector_id":"x","engine_version":"e","created_at_ns":0,)"
                        R"("payload_crc32":0,"payload_codec":"prax","payload":[]})",
       "checkpoint envelope legacy v0 parse failed: invalid type: integer `0`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = decode_error(c.text);
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
}

// A legacy JSON payload is nested JSON; its CRC may cover either the raw text or a canonical form
// with sorted keys, no spaces and 1e2 written as 100.0, and the payload kept is the form whose CRC
// matched.
TEST(CheckpointEnvelope, LegacyJsonPayloadMatchesRawOrCanonicalText) {
  const std::string raw = R"({"t": 3, "score": 1e2, "a": [1, -2]})";
  const std::string canonical = R"({"a":[1,-2],"score":100.0,"t":3})";
  const std::uint32_t raw_crc = payload_crc32(bytes_of(raw));
  const std::uint32_t canonical_crc = payload_crc32(bytes_of(canonical));

  const auto by_raw = decode_checkpoint_envelope(legacy(hex8(raw_crc), "json", raw));
  ASSERT_TRUE(by_raw.ok()) << by_raw.error().display();
  EXPECT_EQ(by_raw->payload, bytes_of(raw));
  EXPECT_EQ(by_raw->payload_codec, PayloadCodec::Json);

  const auto by_canonical = decode_checkpoint_envelope(legacy(hex8(canonical_crc), "json", raw));
  ASSERT_TRUE(by_canonical.ok()) << by_canonical.error().display();
  EXPECT_EQ(by_canonical->payload, bytes_of(canonical));
  // When the canonical text matched, the stored CRC is the canonical one, consistent with the
  // stored payload.
  EXPECT_EQ(by_canonical->payload_crc32, canonical_crc);

  // With neither CRC matching, the message gives both computed values.
  EXPECT_EQ(decode_error(legacy("0x1", "json", raw)),
            "legacy checkpoint payload crc32 mismatch: expected=0x00000001, observed_raw=0x" + hex8(raw_crc) +
                ", observed_canonical=0x" + hex8(canonical_crc));
}

}  // namespace
}  // namespace lunor
