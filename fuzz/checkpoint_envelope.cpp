// Any byte string through the checkpoint envelope reader and on into each
// detector: no crash; an envelope it accepts is written to a text that reads
// back as the same envelope; loading it into a detector either succeeds or
// leaves the detector exactly as it was (state, bit for bit, and the
// policies in force).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "check.hpp"
#include "core/execution_context.hpp"
#include "online/checkpoint.hpp"

using namespace lunor;

namespace {

// Detectors with a little history, late observations buffered, built once.
const LateDataPolicy kLate = LateDataPolicy::reorder_by_timestamp(50, 4, OverflowPolicy::DropOldest);

BocpdConfig bocpd_config() {
  BocpdConfig c;
  c.hazard = HazardSpec{*GeometricHazard::create(40.0)};
  c.max_run_length = 64;
  c.alert = AlertPolicy{0.4, 0.05, 3, 2};
  c.late_data = kLate;
  return c;
}

template <class Detector>
Detector warmed_up(Result<Detector> created) {
  fuzz::require(created.ok(), "a detector for the fuzz target cannot be made");
  Detector d = std::move(created).value();
  Constraints constraints;
  const ExecutionContext ctx(constraints, ReproMode::Balanced, BudgetMode::HardFail);
  for (int k = 0; k < 40; ++k) {
    const double x[] = {k < 25 ? 0.1 * (k % 5) : 3.0 + 0.1 * (k % 3)};
    const std::int64_t t = k % 9 == 8 ? k * 10 - 30 : k * 10;
    fuzz::require(d.update(x, t, ctx).ok(), "the fuzz target's warm-up stream is refused");
  }
  return d;
}

template <class Detector>
void load_or_keep(const Detector& prototype, const CheckpointEnvelope& envelope,
                  Status (*load)(Detector&, const CheckpointEnvelope&)) {
  Detector d = prototype;
  const Bytes state_before = write_prax(d.save_state());
  const AlertPolicy alert_before = d.config().alert;
  const LateDataPolicy late_before = d.config().late_data;
  if (load(d, envelope).ok()) return;
  fuzz::require(write_prax(d.save_state()) == state_before, "a refused load changed the state");
  fuzz::require(d.config().alert == alert_before, "a refused load changed the alert policy");
  fuzz::require(d.config().late_data == late_before, "a refused load changed the late-data policy");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BocpdDetector bocpd = warmed_up(BocpdDetector::create(bocpd_config()));
  static const CusumDetector cusum =
      warmed_up(CusumDetector::create(CusumConfig{0.25, 6.0, 0.0, AlertPolicy{0.8, 0.1, 5, 3}, kLate}));
  static const PageHinkleyDetector page_hinkley =
      warmed_up(PageHinkleyDetector::create(PageHinkleyConfig{0.05, 8.0, 0.0, AlertPolicy{0.8, 0.1, 5, 3}, kLate}));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<CheckpointEnvelope> envelope = decode_checkpoint_envelope(text);
  if (!envelope.ok()) return 0;
  Result<std::string> written = encode_checkpoint_envelope(*envelope);
  fuzz::require(written.ok(), "an accepted envelope cannot be written");
  Result<CheckpointEnvelope> again = decode_checkpoint_envelope(*written);
  fuzz::require(again.ok(), "a written envelope does not read back");
  fuzz::require(*again == *envelope, "an envelope changes through its text");

  load_or_keep(bocpd, *envelope, load_bocpd_checkpoint);
  load_or_keep(cusum, *envelope, load_cusum_checkpoint);
  load_or_keep(page_hinkley, *envelope, load_page_hinkley_checkpoint);
  return 0;
}
