// Checkpoints of the streaming detectors: a save copies the detector's state,
// encodes it in the chosen payload codec and wraps it in a new, checked
// envelope; a load checks the envelope, decodes and validates the state and
// only then replaces the detector's state, so a failed load leaves the
// detector exactly as it was.
//
// The envelope's text form and its reader are in checkpoint_envelope.hpp,
// the binary payload in checkpoint_payload.hpp, files in checkpoint_file.hpp.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "online/baseline.hpp"
#include "online/bocpd.hpp"
#include "online/checkpoint_envelope.hpp"

namespace lunor {

inline constexpr std::string_view kBocpdCheckpointId = "bocpd";
inline constexpr std::string_view kCusumCheckpointId = "cusum";
inline constexpr std::string_view kPageHinkleyCheckpointId = "page_hinkley";

// The payload of a state in a codec. The JSON codec refuses a state holding
// a non-finite double (JSON has no form for it that reads back), naming the
// field; the binary codec keeps such values bit for bit.
Result<Bytes> encode_state_payload(const BocpdState& state, PayloadCodec codec);
Result<Bytes> encode_state_payload(const CusumState& state, PayloadCodec codec);
Result<Bytes> encode_state_payload(const PageHinkleyState& state, PayloadCodec codec);

Result<CheckpointEnvelope> save_bocpd_checkpoint(const BocpdDetector& detector, PayloadCodec codec);
Result<CheckpointEnvelope> save_cusum_checkpoint(const CusumDetector& detector, PayloadCodec codec);
Result<CheckpointEnvelope> save_page_hinkley_checkpoint(const PageHinkleyDetector& detector, PayloadCodec codec);

// For BOCPD with a JSON payload the payload must first be a JSON object; a
// payload without "alert_gate" gets a fresh gate with the detector's policy.
Status load_bocpd_checkpoint(BocpdDetector& detector, const CheckpointEnvelope& envelope);
Status load_cusum_checkpoint(CusumDetector& detector, const CheckpointEnvelope& envelope);
Status load_page_hinkley_checkpoint(PageHinkleyDetector& detector, const CheckpointEnvelope& envelope);

// The BOCPD state an envelope holds after the envelope checks and the id
// check, decoded but not validated and not loaded anywhere: callers compare
// it with their detector before they load the same envelope.
Result<BocpdState> load_state_from_checkpoint_envelope(const CheckpointEnvelope& envelope,
                                                       std::string_view expected_detector_id);

// The envelope's text as a generic JSON value (what a JSON parser makes of
// encode_checkpoint_envelope's text), and the way back.
Result<json::Value> checkpoint_envelope_to_json_value(const CheckpointEnvelope& envelope);
Result<CheckpointEnvelope> checkpoint_envelope_from_json_value(const json::Value& value);

}  // namespace lunor
