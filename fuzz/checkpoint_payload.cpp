// Any byte string through the binary state reader of each detector kind: no
// crash, and a state it accepts is written back as the bytes it was read
// from (the reader ignores what follows a complete record) and reads again
// as the same state. States are compared through their bytes so that NaN
// fields, which the binary form keeps, compare as themselves.
//
// The same bytes then drive one of two properties of loading a state into a
// detector, for a configuration and a stream decoded from them:
//   - a state the detector produced, on any stream, passes the detector's
//     check after every step, loads through both payload codecs into a new
//     detector of the same configuration, and both continue bit for bit;
//   - the payload of a state produced on an ordinary stream, mutated at a
//     few places (the checksum recomputed), either is refused with the
//     detector unchanged or leaves a detector whose ordinary updates
//     succeed with p_change in [0, 1] and run-length figures in bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "check.hpp"
#include "core/constraints.hpp"
#include "core/execution_context.hpp"
#include "online/checkpoint.hpp"
#include "online/checkpoint_payload.hpp"

using namespace lunor;

namespace {

template <class State>
void round_trip(std::span<const std::uint8_t> input) {
  Result<State> state = read_prax<State>(input);
  if (!state.ok()) return;
  const Bytes written = write_prax(*state);
  fuzz::require(written.size() == prax_size(*state), "the written size differs from prax_size");
  fuzz::require(written.size() <= input.size(), "an accepted record is written longer than its input");
  fuzz::require(std::equal(written.begin(), written.end(), input.begin()),
                "an accepted record is not written back as its input");
  Result<State> again = read_prax<State>(written);
  fuzz::require(again.ok(), "a written record does not read back");
  fuzz::require(write_prax(*again) == written, "a record changes through its bytes");
}

// Ends the run with the refusal that broke a property in view.
void require_ok(const Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.error().display().c_str());
  fuzz::require(s.ok(), what);
}

constexpr double kMax = std::numeric_limits<double>::max();

// ---- configurations -------------------------------------------------------

AlertPolicy alert_policy(FuzzedDataProvider& in) {
  AlertPolicy p;
  p.threshold = in.ConsumeProbability<double>();
  p.hysteresis = p.threshold * in.ConsumeProbability<double>();
  p.cooldown_steps = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
  p.min_run_length = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
  return p;
}

LateDataPolicy late_data_policy(FuzzedDataProvider& in) {
  const auto overflow = static_cast<OverflowPolicy>(in.ConsumeIntegralInRange<int>(0, 2));
  const auto delay = in.ConsumeIntegralInRange<std::int64_t>(1, 60);
  const auto items = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: return LateDataPolicy::reject();
    case 1: return LateDataPolicy::buffer_within_window(delay, items, overflow);
    default: return LateDataPolicy::reorder_by_timestamp(delay, items, overflow);
  }
}

// The priors the Python classes build; any hazard, bound and threshold.
// `ordinary` keeps the bound and threshold the Python class builds.
BocpdConfig bocpd_config(FuzzedDataProvider& in, bool ordinary) {
  BocpdConfig c;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: c.model = ObservationModel{GaussianModel{0.0, 1.0, 1.0, 1.0}}; break;
    case 1: c.model = ObservationModel{PoissonModel{1.0, 1.0}}; break;
    default: c.model = ObservationModel{BernoulliModel{1.0, 1.0}}; break;
  }
  constexpr double kHazards[] = {0.005, 0.5, 1e-300, 0.9999999999999999, 0.3};
  if (in.ConsumeBool()) {
    double h = kHazards[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kHazards) - 1)];
    if (in.ConsumeBool()) h = std::clamp(in.ConsumeProbability<double>(), 1e-12, 0.999999);
    c.hazard = HazardSpec{*ConstantHazard::create(h)};
  } else {
    c.hazard = HazardSpec{*GeometricHazard::create(1.0 + in.ConsumeFloatingPointInRange<double>(1e-9, 1e6))};
  }
  c.max_run_length = in.ConsumeIntegralInRange<std::size_t>(1, ordinary ? 64 : 48);
  if (!ordinary) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: c.log_prob_threshold = std::nullopt; break;
      case 1: c.log_prob_threshold = -in.ConsumeFloatingPointInRange<double>(0.0, 60.0); break;
      default: break;
    }
  }
  c.alert = alert_policy(in);
  c.late_data = late_data_policy(in);
  return c;
}

// Drift or delta, threshold and target or initial mean, then the policies.
template <class Config, double Config::*Slack, double Config::*Mean>
Config baseline_config(FuzzedDataProvider& in) {
  Config c;
  c.*Slack = in.ConsumeFloatingPointInRange<double>(0.0, 2.0);
  c.threshold = in.ConsumeFloatingPointInRange<double>(1e-3, 20.0);
  c.*Mean = in.ConsumeFloatingPointInRange<double>(-5.0, 5.0);
  c.alert = alert_policy(in);
  c.late_data = late_data_policy(in);
  return c;
}
constexpr auto cusum_config = &baseline_config<CusumConfig, &CusumConfig::drift, &CusumConfig::target_mean>;
constexpr auto page_hinkley_config =
    &baseline_config<PageHinkleyConfig, &PageHinkleyConfig::delta, &PageHinkleyConfig::initial_mean>;

// ---- detector kinds -------------------------------------------------------

struct BocpdKind {
  using Detector = BocpdDetector;
  static constexpr std::string_view id = kBocpdCheckpointId;
  static BocpdConfig config(FuzzedDataProvider& in, bool ordinary) { return bocpd_config(in, ordinary); }
  static Result<CheckpointEnvelope> save(const Detector& d, PayloadCodec c) { return save_bocpd_checkpoint(d, c); }
  static Status load(Detector& d, const CheckpointEnvelope& e) { return load_bocpd_checkpoint(d, e); }
  // An ordinary value for the configured model.
  static double ordinary(FuzzedDataProvider& in, const Detector& d) {
    switch (d.config().model.v.index()) {
      case 0: return in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
      case 1: return static_cast<double>(in.ConsumeIntegralInRange<int>(0, 50));
      default: return in.ConsumeBool() ? 1.0 : 0.0;
    }
  }
  static void check_figures(const Detector& d, const OnlineStepResult& r) {
    const double bound = static_cast<double>(d.config().max_run_length);
    fuzz::require(r.run_length_mode <= d.config().max_run_length, "run_length_mode above max_run_length");
    fuzz::require(r.run_length_mode <= d.state().t, "run_length_mode above t");
    fuzz::require(r.run_length_mean >= 0.0 && r.run_length_mean <= bound * (1.0 + 1e-9),
                  "run_length_mean outside [0, max_run_length]");
  }
};

template <class D, class Config, Config (*make_config)(FuzzedDataProvider&), const std::string_view* Id>
struct BaselineKind {
  using Detector = D;
  static constexpr std::string_view id = *Id;
  static Config config(FuzzedDataProvider& in, bool /*ordinary*/) { return make_config(in); }
  static Result<CheckpointEnvelope> save(const Detector& d, PayloadCodec c) {
    if constexpr (std::is_same_v<D, CusumDetector>) return save_cusum_checkpoint(d, c);
    else return save_page_hinkley_checkpoint(d, c);
  }
  static Status load(Detector& d, const CheckpointEnvelope& e) {
    if constexpr (std::is_same_v<D, CusumDetector>) return load_cusum_checkpoint(d, e);
    else return load_page_hinkley_checkpoint(d, e);
  }
  static double ordinary(FuzzedDataProvider& in, const Detector& /*d*/) {
    return in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
  }
  static void check_figures(const Detector& d, const OnlineStepResult& r) {
    fuzz::require(r.run_length_mode <= d.state().t, "steps since the last alert above t");
    fuzz::require(r.run_length_mean == static_cast<double>(r.run_length_mode), "run-length figures disagree");
  }
};

using CusumKind = BaselineKind<CusumDetector, CusumConfig, cusum_config, &kCusumCheckpointId>;
using PageHinkleyKind =
    BaselineKind<PageHinkleyDetector, PageHinkleyConfig, page_hinkley_config, &kPageHinkleyCheckpointId>;

// ---- streams --------------------------------------------------------------

// Any value at all, weighted towards the ones that stress the statistics:
// huge, tiny, the edges of the double range and of the count range.
double adversarial(FuzzedDataProvider& in) {
  constexpr double kSpecial[] = {0.0,   -0.0,  1.0,     -1.0,   1e-300, -1e-300, 1e300,   -1e300,
                                 1e154, 1.3e154, -1.3e154, 1e150, kMax,   -kMax,   1.8e19,  1.8446744073709550e19,
                                 5e-324, 0.5,  2.0,     1e-13,  std::numeric_limits<double>::infinity()};
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    case 1: return in.ConsumeFloatingPoint<double>();
    default: return static_cast<double>(in.ConsumeIntegral<std::int8_t>()) / 4.0;
  }
}

// Event times mostly rising, sometimes behind the clock (late) or absent.
struct Clock {
  std::int64_t now = 0;
  std::optional<std::int64_t> next(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0: return std::nullopt;
      case 1: return now - in.ConsumeIntegralInRange<std::int64_t>(1, 80);
      default: return now += in.ConsumeIntegralInRange<std::int64_t>(0, 20);
    }
  }
};

ExecutionContext context() {
  static const Constraints none;
  return ExecutionContext(none, ReproMode::Balanced, BudgetMode::HardFail);
}

Result<OnlineStepResult> step(auto& d, double x, std::optional<std::int64_t> t_ns) {
  const double row[] = {x};
  return d.update(row, t_ns, context());
}

// Results compared bit for bit, latency aside; failures by their text.
bool same(const Result<OnlineStepResult>& a, const Result<OnlineStepResult>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().display() == b.error().display();
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  return a->t == b->t && bits(a->p_change) == bits(b->p_change) && a->alert == b->alert &&
         a->alert_reason == b->alert_reason && a->run_length_mode == b->run_length_mode &&
         bits(a->run_length_mean) == bits(b->run_length_mean);
}

template <class Kind>
typename Kind::Detector make(const auto& config) {
  auto d = Kind::Detector::create(config);
  fuzz::require(d.ok(), "a decoded configuration is refused");
  return std::move(d).value();
}

template <class Kind>
void produced_states_load_and_continue(FuzzedDataProvider& in) {
  const auto config = Kind::config(in, false);
  auto a = make<Kind>(config);
  Clock clock;
  const int steps = in.ConsumeIntegralInRange<int>(0, 160);
  for (int i = 0; i < steps; ++i) {
    const double x = adversarial(in);
    (void)step(a, x, clock.next(in));
    require_ok(a.check_state(a.state()), "a state the detector produced fails its check");
  }
  for (PayloadCodec codec : {PayloadCodec::Prax, PayloadCodec::Json}) {
    Result<CheckpointEnvelope> saved = Kind::save(a, codec);
    // JSON has no form for a non-finite double (a -inf log probability).
    if (!saved.ok() && codec == PayloadCodec::Json) continue;
    fuzz::require(saved.ok(), "a produced state cannot be saved");
    auto b = make<Kind>(config);
    require_ok(Kind::load(b, *saved), "a produced state is refused at load");
    fuzz::require(write_prax(b.state()) == write_prax(a.state()), "a loaded state differs from the saved one");
    auto twin = a;
    Clock twin_clock = clock;
    for (int i = 0; i < 12; ++i) {
      const double x = i < 6 ? adversarial(in) : 0.25 * i;
      const auto t_ns = twin_clock.next(in);
      fuzz::require(same(step(twin, x, t_ns), step(b, x, t_ns)), "a loaded detector answers differently");
      fuzz::require(write_prax(b.state()) == write_prax(twin.state()), "a loaded detector's state drifts");
    }
  }
}

template <class Kind>
void mutated_states_stay_usable(FuzzedDataProvider& in) {
  const auto config = Kind::config(in, true);
  auto a = make<Kind>(config);
  Clock clock;
  const int steps = in.ConsumeIntegralInRange<int>(0, 100);
  for (int i = 0; i < steps; ++i) (void)step(a, Kind::ordinary(in, a), clock.next(in));
  Bytes payload = write_prax(a.state());
  const int edits = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < edits && !payload.empty(); ++i) {
    const auto at = in.ConsumeIntegralInRange<std::size_t>(0, payload.size() - 1);
    if (in.ConsumeBool()) {
      payload[at] ^= static_cast<std::uint8_t>(1u << in.ConsumeIntegralInRange<int>(0, 7));
    } else {
      payload[at] = in.ConsumeIntegral<std::uint8_t>();
    }
  }
  Result<CheckpointEnvelope> envelope = make_checkpoint_envelope(std::string(Kind::id), PayloadCodec::Prax, payload);
  fuzz::require(envelope.ok(), "a mutated payload cannot be wrapped");
  auto b = make<Kind>(config);
  const Bytes before = write_prax(b.state());
  if (!Kind::load(b, *envelope).ok()) {
    fuzz::require(write_prax(b.state()) == before, "a refused load changed the detector");
    return;
  }
  // On time: at the watermark when there is one, which drains the buffer.
  for (int i = 0; i < 16; ++i) {
    const auto r = step(b, Kind::ordinary(in, b), b.state().watermark_ns);
    require_ok(r.ok() ? Status{} : Status(r.error()), "an ordinary update fails after an accepted load");
    fuzz::require(r->p_change >= 0.0 && r->p_change <= 1.0, "p_change outside [0, 1]");
    Kind::check_figures(b, *r);
  }
}

template <class Kind>
void load_properties(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    produced_states_load_and_continue<Kind>(in);
  } else {
    mutated_states_stay_usable<Kind>(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip<BocpdState>(input);
  round_trip<CusumState>(input);
  round_trip<PageHinkleyState>(input);

  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: load_properties<CusumKind>(in); break;
    case 1: load_properties<PageHinkleyKind>(in); break;
    default: load_properties<BocpdKind>(in); break;
  }
  return 0;
}
