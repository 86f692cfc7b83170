/*
 * Saves and restores checkpoints of the three streaming detectors. A save takes the detector's
 * state and encodes it: the prax codec takes it as is, while JSON first scans the state for
 * doubles JSON cannot hold. It then wraps the payload in an envelope tagged with the detector's
 * id. A load runs the envelope checks (metadata, CRC, id), decodes the payload in its codec, has
 * the detector check the state, and only then calls load_state. BOCPD's load also reads a JSON
 * payload once as a plain value, to see whether it carried an alert gate.
 */
#include "online/checkpoint.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "core/text.hpp"

namespace lunor {

namespace {

// The first double of a state that JSON cannot carry, as "`field`: value".
class NonFiniteFinder {
 public:
  // Only the first non-finite value is kept; once found_ is set, later checks do nothing, so the
  // message names the earliest field in scan order.
  void check(double v, std::string_view field) {
    if (!found_ && !std::isfinite(v)) found_ = text::format("`{}` holds {}", field, v);
  }
  void check_at(double v, std::string_view list, std::size_t i, std::string_view field) {
    if (!found_ && !std::isfinite(v)) {
      // The field suffix follows the index: an empty suffix gives "`log_run_probs[3]`", and ".x"
      // gives "`pending_events[0].x`".
      found_ = text::format("`{}[{}]{}` holds {}", list, i, field, v);
    }
  }
  void gate(const AlertGateState& g) {
    check(g.policy.threshold, "alert_gate.policy.threshold");
    check(g.policy.hysteresis, "alert_gate.policy.hysteresis");
  }
  // The pending events and the gate, which every state ends with.
  template <class S>
  void tail(const S& s) {
    for (std::size_t i = 0; i < s.pending_events.size(); ++i) {
      check_at(s.pending_events[i].x, "pending_events", i, ".x");
    }
    gate(s.alert_gate);
  }
  const std::optional<std::string>& found() const noexcept { return found_; }

 private:
  std::optional<std::string> found_;
};

std::optional<std::string> non_finite_field(const BocpdState& s) {
  NonFiniteFinder f;
  // isfinite also rejects -inf, so a state with a -inf log probability can only be saved with the
  // prax codec.
  for (std::size_t i = 0; i < s.log_run_probs.size(); ++i) f.check_at(s.log_run_probs[i], "log_run_probs", i, "");
  for (std::size_t i = 0; i < s.run_stats.size(); ++i) {
    // Only Gaussian statistics hold doubles; Poisson and Bernoulli statistics are whole counts and
    // never fail this scan.
    if (const auto* g = std::get_if<GaussianStats>(&s.run_stats[i])) {
      f.check_at(g->sum, "run_stats", i, ".Gaussian.sum");
      f.check_at(g->sum_sq, "run_stats", i, ".Gaussian.sum_sq");
    }
  }
  f.tail(s);
  return f.found();
}

std::optional<std::string> non_finite_field(const CusumState& s) {
  NonFiniteFinder f;
  f.check(s.score, "score");
  f.tail(s);
  return f.found();
}

std::optional<std::string> non_finite_field(const PageHinkleyState& s) {
  NonFiniteFinder f;
  f.check(s.running_mean, "running_mean");
  f.check(s.cumulative_sum, "cumulative_sum");
  f.check(s.cumulative_min, "cumulative_min");
  f.tail(s);
  return f.found();
}

template <class State>
Result<Bytes> encode_payload(const State& state, PayloadCodec codec) {
  // No scan for prax, since it keeps non-finite values bit for bit.
  if (codec == PayloadCodec::Prax) return write_prax(state);
  if (auto field = non_finite_field(state)) {
    return LunorError::invalid_input(text::format(
        "checkpoint payload serialization failed (codec=json): {}, which JSON cannot represent; "
        "save with the prax codec to keep it",
        *field));
  }
  const std::string text = json::write_text(state);
  return Bytes(text.begin(), text.end());
}

// A view over the bytes, with no copy; it is valid only while `bytes` lives and is unchanged.
std::string_view text_of(const Bytes& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The envelope checks shared by every load, in order: metadata, CRC, id.
Status check_envelope(const CheckpointEnvelope& envelope, std::string_view expected_id) {
  LUNOR_TRY(envelope.validate_metadata());
  LUNOR_TRY(envelope.verify_payload_crc32());
  if (envelope.detector_id != expected_id) {
    return LunorError::invalid_input(text::format("checkpoint detector mismatch: expected='{}', found='{}'",
                                                  expected_id, envelope.detector_id));
  }
  return {};
}

template <class State>
Result<State> decode_payload(const CheckpointEnvelope& envelope) {
  if (envelope.payload_codec == PayloadCodec::Prax) {
    auto state = read_prax<State>(envelope.payload);
    if (!state.ok()) {
      return LunorError::invalid_input("checkpoint payload deserialization failed (codec=prax): " +
                                       state.error().message());
    }
    return state;
  }
  // JSON payloads are read as text straight from the payload bytes.
  auto state = json::read_text<State>(text_of(envelope.payload));
  if (!state.ok()) {
    return LunorError::invalid_input("checkpoint payload deserialization failed (codec=json): " +
                                     state.error().display());
  }
  return std::move(state).value();
}

template <class Detector>
Result<CheckpointEnvelope> save(const Detector& detector, std::string_view id, PayloadCodec codec) {
  LUNOR_ASSIGN(Bytes payload, encode_payload(detector.save_state(), codec));
  return make_checkpoint_envelope(std::string(id), codec, std::move(payload));
}

template <class Detector>
Status load_baseline(Detector& detector, const CheckpointEnvelope& envelope, std::string_view id) {
  using State = typename Detector::State;
  LUNOR_TRY(check_envelope(envelope, id));
  LUNOR_ASSIGN(State state, decode_payload<State>(envelope));
  // check_state runs before load_state, so a state the detector rejects never replaces its current
  // one.
  LUNOR_TRY(detector.check_state(state));
  detector.load_state(state);
  return {};
}

}  // namespace

Result<Bytes> encode_state_payload(const BocpdState& state, PayloadCodec codec) { return encode_payload(state, codec); }
Result<Bytes> encode_state_payload(const CusumState& state, PayloadCodec codec) { return encode_payload(state, codec); }
Result<Bytes> encode_state_payload(const PageHinkleyState& state, PayloadCodec codec) {
  return encode_payload(state, codec);
}

Result<CheckpointEnvelope> save_bocpd_checkpoint(const BocpdDetector& detector, PayloadCodec codec) {
  return save(detector, kBocpdCheckpointId, codec);
}
Result<CheckpointEnvelope> save_cusum_checkpoint(const CusumDetector& detector, PayloadCodec codec) {
  return save(detector, kCusumCheckpointId, codec);
}
Result<CheckpointEnvelope> save_page_hinkley_checkpoint(const PageHinkleyDetector& detector, PayloadCodec codec) {
  return save(detector, kPageHinkleyCheckpointId, codec);
}

Status load_bocpd_checkpoint(BocpdDetector& detector, const CheckpointEnvelope& envelope) {
  // Stays true for prax payloads, whose decoded state is used as it stands.
  bool has_gate = true;
  if (envelope.payload_codec == PayloadCodec::Json) {
    // The payload is parsed here only to look for the key; decode_payload parses it again. A JSON
    // payload that does not parse, or is not an object, fails here, before the envelope checks
    // run.
    auto value = json::parse_value(text_of(envelope.payload));
    if (!value.ok()) {
      return LunorError::invalid_input("checkpoint payload deserialization failed (codec=json): " +
                                       value.error().display());
    }
    if (value->kind() != json::Kind::Object) {
      return LunorError::invalid_input("checkpoint payload deserialization failed (codec=json): expected object");
    }
    has_gate = value->as_object().contains("alert_gate");
  }
  LUNOR_TRY(check_envelope(envelope, kBocpdCheckpointId));
  LUNOR_ASSIGN(BocpdState state, decode_payload<BocpdState>(envelope));
  // The gate is built from the detector's current alert policy before check_state, so the
  // filled-in state is validated like any other.
  if (!has_gate) state.alert_gate = AlertGateState::fresh(detector.config().alert);
  LUNOR_TRY(detector.check_state(state));
  detector.load_state(state);
  return {};
}

Status load_cusum_checkpoint(CusumDetector& detector, const CheckpointEnvelope& envelope) {
  return load_baseline(detector, envelope, kCusumCheckpointId);
}
Status load_page_hinkley_checkpoint(PageHinkleyDetector& detector, const CheckpointEnvelope& envelope) {
  return load_baseline(detector, envelope, kPageHinkleyCheckpointId);
}

Result<BocpdState> load_state_from_checkpoint_envelope(const CheckpointEnvelope& envelope,
                                                       std::string_view expected_detector_id) {
  LUNOR_TRY(check_envelope(envelope, expected_detector_id));
  // No check_state and no load here: the state is returned for the caller to compare.
  return decode_payload<BocpdState>(envelope);
}

Result<json::Value> checkpoint_envelope_to_json_value(const CheckpointEnvelope& envelope) {
  LUNOR_ASSIGN(const std::string text, encode_checkpoint_envelope(envelope));
  auto value = json::parse_value(text);
  // The text just came from the envelope encoder, so a parse failure here is treated as a broken
  // invariant, not as bad input.
  if (!value.ok()) invariant_failure("an encoded checkpoint envelope does not read back as JSON");
  return std::move(value).value();
}

Result<CheckpointEnvelope> checkpoint_envelope_from_json_value(const json::Value& value) {
  // The value goes back through its text form, so every check of decode_checkpoint_envelope
  // applies to it as to a file.
  return decode_checkpoint_envelope(json::write_value(value));
}

}  // namespace lunor
