/*
 * Exercises checkpoint save and load for the BOCPD, CUSUM and Page-Hinkley detectors, whose
 * envelopes carry a detector id, a state schema version, a payload codec, a CRC32 of the payload
 * and a creation time. A saved detector loaded into another of the same configuration must match
 * in state and then in every later result. Each refused envelope, whether for CRC, truncation,
 * schema, id or codec, must leave the target's state and alert policy as they were. Further tests
 * pin the order in which those checks run, the alert gate used when a JSON payload has none, and
 * that JSON refuses non-finite values that Prax keeps.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "checkpoint_support.hpp"
#include "core/text.hpp"

namespace lunor {
namespace {

using namespace lunor::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class K>
class CheckpointRoundTrip : public ::testing::Test {};
using Kinds = ::testing::Types<BocpdKind, CusumKind, PageHinkleyKind>;
TYPED_TEST_SUITE(CheckpointRoundTrip, Kinds);

// The detector after a few hundred observations, with late ones buffered.
template <class K>
typename K::Detector warmed_up() {
  auto d = K::make();
  feed(d, stream(300, 7));
  return d;
}

TYPED_TEST(CheckpointRoundTrip, RestoredDetectorContinuesIdentically) {
  using K = TypeParam;
  for (PayloadCodec codec : {PayloadCodec::Json, PayloadCodec::Prax}) {
    SCOPED_TRACE(std::string(payload_codec_name(codec)));
    auto original = warmed_up<K>();
    // More than 250 steps, so the saved state carries a long history.
    EXPECT_GT(original.state().t, 250u);
    const auto envelope = K::save(original, codec);
    ASSERT_TRUE(envelope.ok()) << envelope.error().display();
    EXPECT_EQ(envelope->detector_id, K::id);
    EXPECT_EQ(envelope->payload_codec, codec);

    // Through the text form, into a detector of the same configuration that
    // has a history of its own.
    auto restored = K::make();
    // The target has 40 observations of its own, so the load has to replace state rather than fill
    // an empty detector.
    feed(restored, stream(40, 99));
    // Through the envelope's text encoder and decoder as well, not just the envelope struct.
    const auto decoded = decode_checkpoint_envelope(*encode_checkpoint_envelope(*envelope));
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    const Status loaded = K::load(restored, *decoded);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(restored.save_state(), original.save_state());

    // Both detectors get the same 150 values; every result and the final state must match.
    const auto rest = stream(150, 11, 300);
    EXPECT_EQ(feed(restored, rest), feed(original, rest));
    EXPECT_EQ(restored.save_state(), original.save_state());
  }
}

TYPED_TEST(CheckpointRoundTrip, SavingTwiceDiffersOnlyInCreationTime) {
  using K = TypeParam;
  const auto d = warmed_up<K>();
  // Saving must leave the detector's state as it was.
  const auto before = d.save_state();
  auto a = *K::save(d, PayloadCodec::Prax);
  auto b = *K::save(d, PayloadCodec::Prax);
  EXPECT_EQ(d.save_state(), before);
  // created_at_ns never goes backwards between two saves and is the only field allowed to differ.
  EXPECT_LE(a.created_at_ns, b.created_at_ns);
  b.created_at_ns = a.created_at_ns;
  EXPECT_EQ(a, b);
}

// Every refused load leaves the detector exactly as it was: state and the
// alert policy in force.
template <class K>
void expect_refused_unchanged(const CheckpointEnvelope& envelope, const std::string& error_prefix) {
  auto d = K::make();
  // Sixty observations of its own make an unchanged state distinguishable from a fresh one.
  feed(d, stream(60, 3));
  const auto state = d.save_state();
  const auto config = d.config();
  const Status st = K::load(d, envelope);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidInput);
  // rfind at 0 tests for a prefix, since messages go on with CRC values or parser detail.
  EXPECT_EQ(st.error().message().rfind(error_prefix, 0), 0u) << st.error().message();
  EXPECT_EQ(d.save_state(), state);
  EXPECT_EQ(d.config().alert, config.alert);
}

TYPED_TEST(CheckpointRoundTrip, RefusedEnvelopesLeaveTheDetectorUnchanged) {
  using K = TypeParam;
  const std::string id(K::id);
  // For cusum the mismatched id is page_hinkley; for the other two it is cusum.
  const std::string other = id == "cusum" ? "page_hinkley" : "cusum";
  for (PayloadCodec codec : {PayloadCodec::Json, PayloadCodec::Prax}) {
    const std::string name(payload_codec_name(codec));
    SCOPED_TRACE(name);
    const CheckpointEnvelope good = *K::save(warmed_up<K>(), codec);
    const auto resealed = [](CheckpointEnvelope e) {
      // Recomputes the CRC after an edit, so the load passes the CRC check and reaches the decoder
      // or the later checks.
      e.payload_crc32 = payload_crc32(e.payload);
      return e;
    };
    struct Case {
      std::string name;
      CheckpointEnvelope envelope;
      std::string error_prefix;
    };
    std::vector<Case> cases;
    // One payload byte changed, keeping a JSON payload well-formed (a digit
    // of "t") so BOCPD's object pre-check passes and the CRC check is reached.
    const auto flipped = [codec](CheckpointEnvelope e) {
      // For Prax the middle byte changes; it becomes '2' if it was '1' and '1' otherwise, so it
      // always differs.
      std::size_t at = e.payload.size() / 2;
      // The 4 skips the characters of "t": to reach the first digit of t's value, which stays a
      // valid number after the change.
      if (codec == PayloadCodec::Json) at = text_of(e.payload).find("\"t\":") + 4;
      e.payload[at] = e.payload[at] == '1' ? '2' : '1';
      return e;
    };
    {
      const CheckpointEnvelope e = flipped(good);
      // Not resealed, so the stored CRC no longer matches.
      cases.push_back({"flipped byte", e, "checkpoint payload crc32 mismatch: expected=0x"});
    }
    {
      CheckpointEnvelope e = good;
      // Resealed after dropping the last byte, so only the decoder can refuse it.
      e.payload.resize(e.payload.size() - 1);
      cases.push_back({"truncated", resealed(e), "checkpoint payload deserialization failed (codec=" + name + "): "});
    }
    // JSON only; Prax skips trailing bytes, as PraxTrailingBytesAreIgnored shows.
    if (codec == PayloadCodec::Json) {
      CheckpointEnvelope e = good;
      e.payload.push_back('x');
      cases.push_back({"trailing text", resealed(e), "checkpoint payload deserialization failed (codec=json): "});
    }
    {
      CheckpointEnvelope e = good;
      e.state_schema_version = 2;
      // Only the schema changes; the CRC is still valid.
      cases.push_back({"schema 2", e, "checkpoint state_schema_version=2 is unsupported"});
    }
    {
      CheckpointEnvelope e = good;
      e.detector_id = other;
      cases.push_back({"other kind", e, "checkpoint detector mismatch: expected='" + id + "', found='" + other + "'"});
      // Ids compare exactly, and a trailing blank is not trimmed.
      e.detector_id = id + " ";
      cases.push_back({"id with a blank", e, "checkpoint detector mismatch: expected='" + id + "', found='" + id + " '"});
      // With both a bad CRC and a wrong id, the CRC error is the one reported.
      e = flipped(good);
      e.detector_id = other;
      cases.push_back({"bad CRC wins over the id", e, "checkpoint payload crc32 mismatch"});
    }
    {
      // The other codec's reader on this payload.
      CheckpointEnvelope e = good;
      // The CRC stays valid, so the payload reaches the other codec's reader.
      e.payload_codec = codec == PayloadCodec::Json ? PayloadCodec::Prax : PayloadCodec::Json;
      cases.push_back({"wrong codec", e, "checkpoint payload deserialization failed (codec="});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      expect_refused_unchanged<K>(c.envelope, c.error_prefix);
    }
  }
}

TYPED_TEST(CheckpointRoundTrip, PraxTrailingBytesAreIgnored) {
  using K = TypeParam;
  const auto original = warmed_up<K>();
  CheckpointEnvelope e = *K::save(original, PayloadCodec::Prax);
  e.payload.push_back(0xEE);
  e.payload_crc32 = payload_crc32(e.payload);
  auto d = K::make();
  ASSERT_TRUE(K::load(d, e).ok());
  EXPECT_EQ(d.save_state(), original.save_state());
}

TEST(CheckpointTexts, DecodeFailuresLoadNothing) {
  const auto original = warmed_up<CusumKind>();
  const std::string text = *encode_checkpoint_envelope(*save_cusum_checkpoint(original, PayloadCodec::Prax));
  // Replaces the first occurrence of from in the envelope text.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // decode_checkpoint_envelope refuses each of these on its own, before any detector sees them;
  // the last case prefixes a 1 to the first payload number.
  const std::pair<std::string, std::string> cases[] = {
      {"unknown codec", with("\"prax\"", "\"zstd\"")},
      {"wrong schema version", with("\"state_schema_version\":1", "\"state_schema_version\":3")},
      {"truncated text", text.substr(0, text.size() - 3)},
      {"trailing text", text + "{}"},
      {"flipped payload byte", with("\"payload\":[", "\"payload\":[1")},
  };
  for (const auto& [name, t] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_checkpoint_envelope(t).ok());
  }
}

TEST(CheckpointStates, InvalidStatesAreRefusedWithTheirValidationMessage) {
  {
    // This t and steps_since_alert make validate fail, and load must report that same validation
    // message under both codecs.
    CusumState s = CusumState::fresh(AlertPolicy{1.0, 0.0, 0, 0});
    s.t = 2;
    s.steps_since_alert = 3;
    for (PayloadCodec codec : {PayloadCodec::Json, PayloadCodec::Prax}) {
      auto e = *make_checkpoint_envelope("cusum", codec, *encode_state_payload(s, codec));
      const auto message = s.validate().error().message();
      expect_refused_unchanged<CusumKind>(e, message);
    }
  }
  {
    BocpdState s;
    s.log_run_probs.clear();
    s.run_stats.clear();
    for (PayloadCodec codec : {PayloadCodec::Json, PayloadCodec::Prax}) {
      auto e = *make_checkpoint_envelope("bocpd", codec, *encode_state_payload(s, codec));
      expect_refused_unchanged<BocpdKind>(e, "bocpd state requires at least one run-length probability");
      // The state-only reader hands it out all the same.
      const auto back = load_state_from_checkpoint_envelope(e, "bocpd");
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, s);
    }
  }
  {
    // Pending events that a Reject detector would never apply.
    CusumState s = warmed_up<CusumKind>().save_state();
    // One event behind the watermark takes the next arrival number, which is then advanced so that
    // validate passes.
    s.pending_events = {PendingEvent{1.0, s.watermark_ns.value_or(0) - 1, s.next_arrival_seq}};
    s.next_arrival_seq += 1;
    ASSERT_TRUE(s.validate().ok());
    auto e = *make_checkpoint_envelope("cusum", PayloadCodec::Prax, *encode_state_payload(s, PayloadCodec::Prax));
    auto strict = make_detector<CusumDetector>(cusum_config(0.25, 6.0, 0.0));
    const auto before = strict.save_state();
    // The state is valid, yet this detector refuses the load and keeps its own state.
    EXPECT_FALSE(load_cusum_checkpoint(strict, e).ok());
    EXPECT_EQ(strict.save_state(), before);
  }
}

TEST(BocpdCheckpoint, JsonPayloadIsCheckedAsAnObjectBeforeTheEnvelope) {
  const CheckpointEnvelope good = *save_bocpd_checkpoint(warmed_up<BocpdKind>(), PayloadCodec::Json);
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {"array", "[1,2]", "checkpoint payload deserialization failed (codec=json): expected object"},
      {"not JSON", "{\"t\":", "checkpoint payload deserialization failed (codec=json): EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointEnvelope e = good;
    e.payload = bytes_of(c.payload);  // CRC now wrong too
    // Schema 9, a wrong id and a stale CRC, yet the JSON shape of the payload is what gets
    // reported.
    e.state_schema_version = 9;
    e.detector_id = "cusum";
    expect_refused_unchanged<BocpdKind>(e, c.error);
  }
  // With the binary codec the envelope checks come first.
  CheckpointEnvelope prax = *save_bocpd_checkpoint(warmed_up<BocpdKind>(), PayloadCodec::Prax);
  // Cut to 3 bytes without resealing; the CRC mismatch is reported, not a decode error.
  prax.payload.resize(3);
  expect_refused_unchanged<BocpdKind>(prax, "checkpoint payload crc32 mismatch");
}

TEST(BocpdCheckpoint, AJsonPayloadWithoutGateTakesTheDetectorPolicy) {
  const BocpdDetector source = warmed_up<BocpdKind>();
  const BocpdState saved = source.save_state();
  json::Value payload = *json::parse_value(text_of(*encode_state_payload(saved, PayloadCodec::Json)));
  // The payload loses its alert gate, then goes back into an envelope with a fresh CRC.
  payload.as_object().erase("alert_gate");
  const CheckpointEnvelope without =
      *make_checkpoint_envelope("bocpd", PayloadCodec::Json, bytes_of(json::write_value(payload)));

  const AlertPolicy own{0.7, 0.2, 1, 1};
  BocpdDetector d = BocpdKind::make(own);
  ASSERT_TRUE(load_bocpd_checkpoint(d, without).ok());
  // With the gate missing, the load builds a fresh gate from the target's own policy and keeps
  // that policy; the other fields still come from the payload.
  EXPECT_EQ(d.state().alert_gate, AlertGateState::fresh(own));
  EXPECT_EQ(d.state().log_run_probs, saved.log_run_probs);
  EXPECT_EQ(d.config().alert, own);

  // The state-only reader keeps the record reader's default gate.
  EXPECT_EQ(load_state_from_checkpoint_envelope(without, "bocpd")->alert_gate,
            AlertGateState::fresh(AlertPolicy::bocpd_default()));

  // With a gate, the stored policy becomes the detector's.
  BocpdDetector e = BocpdKind::make(own);
  ASSERT_TRUE(load_bocpd_checkpoint(e, *save_bocpd_checkpoint(source, PayloadCodec::Json)).ok());
  // A stored gate replaces the target's alert policy with the saved detector's.
  EXPECT_EQ(e.config().alert, source.config().alert);
  EXPECT_EQ(e.state().alert_gate, saved.alert_gate);
}

TEST(BaselineCheckpoint, AJsonPayloadWithoutGateTakesTheReaderDefault) {
  const CusumState saved = warmed_up<CusumKind>().save_state();
  json::Value payload = *json::parse_value(text_of(*encode_state_payload(saved, PayloadCodec::Json)));
  payload.as_object().erase("alert_gate");
  const CheckpointEnvelope e =
      *make_checkpoint_envelope("cusum", PayloadCodec::Json, bytes_of(json::write_value(payload)));
  CusumDetector d = CusumKind::make(AlertPolicy{0.6, 0.0, 0, 0});
  ASSERT_TRUE(load_cusum_checkpoint(d, e).ok());
  // Unlike BOCPD, a missing gate becomes a fresh baseline default, not the target's 0.6-threshold
  // policy.
  EXPECT_EQ(d.state().alert_gate, AlertGateState::fresh(AlertPolicy::baseline_default()));
}

TEST(CheckpointStates, NonFiniteValuesAreRefusedByJsonAndKeptByPrax) {
  BocpdState b = warmed_up<BocpdKind>().save_state();
  ASSERT_GE(b.log_run_probs.size(), 3u);
  // Each state gets one non-finite value: -inf, NaN, inf or -inf.
  b.log_run_probs[2] = -kInf;
  BocpdState g = b;
  std::get<GaussianStats>(g.run_stats[1]).sum_sq = kNaN;
  CusumState c = warmed_up<CusumKind>().save_state();
  c.score = kInf;
  PageHinkleyState p = warmed_up<PageHinkleyKind>().save_state();
  p.cumulative_min = -kInf;

  const auto json_error = [](const auto& state) {
    const auto r = encode_state_payload(state, PayloadCodec::Json);
    // Turns an encode into its error text, or into "encoded" on success, so an unexpected success
    // shows as a mismatch.
    return r.ok() ? std::string("encoded") : r.error().message();
  };
  const std::string prefix = "checkpoint payload serialization failed (codec=json): ";
  EXPECT_EQ(json_error(b).rfind(prefix + "`log_run_probs[2]` holds -inf", 0), 0u) << json_error(b);
  // g still holds b's -inf, which is named ahead of the NaN in run_stats.
  EXPECT_EQ(json_error(g).rfind(prefix + "`log_run_probs[2]` holds -inf", 0), 0u);
  // With the -inf gone the NaN is reported, and its path names the variant.
  g.log_run_probs[2] = -1.0;
  EXPECT_EQ(json_error(g).rfind(prefix + "`run_stats[1].Gaussian.sum_sq` holds NaN", 0), 0u) << json_error(g);
  EXPECT_EQ(json_error(c).rfind(prefix + "`score` holds inf", 0), 0u) << json_error(c);
  EXPECT_EQ(json_error(p).rfind(prefix + "`cumulative_min` holds -inf", 0), 0u) << json_error(p);

  // Through a detector: the save fails and the detector is untouched.
  BocpdDetector d = BocpdKind::make();
  // load_state installs the state directly, without a checkpoint.
  d.load_state(b);
  // The JSON save refuses with InvalidInput, while the Prax save of the same detector succeeds and
  // keeps -inf.
  const auto refused = save_bocpd_checkpoint(d, PayloadCodec::Json);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
  const auto kept = save_bocpd_checkpoint(d, PayloadCodec::Prax);
  ASSERT_TRUE(kept.ok());
  const auto back = load_state_from_checkpoint_envelope(*kept, "bocpd");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->log_run_probs[2], -kInf);
  const auto nan_back = read_prax<BocpdState>(write_prax(g));
  // NaN never equals itself, so isnan checks that the value came back.
  EXPECT_TRUE(std::isnan(std::get<GaussianStats>(nan_back->run_stats[1]).sum_sq));
}

TEST(CheckpointValues, TheJsonValueFormRoundTrips) {
  const CheckpointEnvelope e = *save_page_hinkley_checkpoint(warmed_up<PageHinkleyKind>(), PayloadCodec::Json);
  const auto value = checkpoint_envelope_to_json_value(e);
  ASSERT_TRUE(value.ok());
  // The codec appears by name in the JSON form.
  EXPECT_EQ(value->as_object().at("payload_codec").as_string(), "json");
  EXPECT_EQ(*checkpoint_envelope_from_json_value(*value), e);
  json::Value broken = *value;
  // Flipping the lowest CRC bit must make the conversion back fail.
  broken.as_object().at("payload_crc32") = json::Value::u64(e.payload_crc32 ^ 1);
  EXPECT_FALSE(checkpoint_envelope_from_json_value(broken).ok());
}

}  // namespace
}  // namespace lunor
