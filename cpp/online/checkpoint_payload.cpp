/*
 * Encodes and decodes the three streaming detector states as fixed-width little-endian records
 * with no field names. Each write_prax first computes the exact size with prax_size and reserves
 * it in a Writer. It then emits the shared head (step count, optional watermark, late-data
 * counters), the detector's own fields and the shared tail (pending events, next arrival number,
 * alert gate). take() checks the byte count against the computed size. Each read_prax reads the
 * same order through a Reader that checks the remaining bytes before every read and checks tags,
 * leaving the values to the states' own validation.
 */
#include "online/checkpoint_payload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <variant>

#include "core/text.hpp"

namespace lunor {

namespace {

// A list reserves at most this much memory before its elements are actually
// read, so a corrupted count runs out of bytes instead of memory.
constexpr std::size_t kMaxPreallocBytes = std::size_t{1} << 20;

// Six u64 late-data counters, in the order Writer::counters and Reader::counters use.
constexpr std::size_t kCountersSize = 6 * 8;
// One pending event: f64 x, i64 t_ns and u64 arrival_seq.
constexpr std::size_t kPendingSize = 24;

// A u32 variant index plus the fields: Gaussian has n, sum and sum_sq (4+24=28), Poisson and
// Bernoulli have n and one count (4+16=20).
std::size_t stats_size(const ObservationStats& s) noexcept {
  return std::holds_alternative<GaussianStats>(s) ? 28 : 20;
}

// One tag byte, plus the 8-byte value when present.
std::size_t optional_size(bool present) noexcept { return present ? 9 : 1; }

// Threshold, hysteresis, cooldown_steps and min_run_length (4×8) plus the armed byte make 33, then
// the optional last_alert_t.
std::size_t gate_size(const AlertGateState& g) noexcept { return 33 + optional_size(g.last_alert_t.has_value()); }

class Writer {
 public:
  // With the size computed exactly, the appends below fill this reservation without reallocating.
  explicit Writer(std::size_t size) { out_.reserve(size); }

  // Least significant byte first, so the encoding does not depend on the host's byte order; the
  // Reader assembles values the same way.
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  // bit_cast keeps the exact bit pattern, so NaN payloads and -0.0 survive a round trip.
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void boolean(bool b) { out_.push_back(b ? 1 : 0); }
  template <class T, class F>
  void optional(const std::optional<T>& v, F write) {
    out_.push_back(v ? 1 : 0);
    if (v) (this->*write)(*v);
  }
  void count(std::size_t n) { u64(static_cast<std::uint64_t>(n)); }

  void counters(const LateDataCounters& c) {
    u64(c.late_events);
    u64(c.buffered_events);
    u64(c.reordered_events);
    u64(c.dropped_oldest);
    u64(c.dropped_newest);
    u64(c.overflow_errors);
  }
  void pending(const std::vector<PendingEvent>& events) {
    count(events.size());
    for (const auto& e : events) {
      f64(e.x);
      i64(e.t_ns);
      u64(e.arrival_seq);
    }
  }
  void stats(const ObservationStats& s) {
    // The writer emits the variant's alternative index and Reader::stats maps 0, 1 and 2 to
    // Gaussian, Poisson and Bernoulli, so the variant's alternative order must stay in step with
    // that mapping.
    u32(static_cast<std::uint32_t>(s.index()));
    if (const auto* g = std::get_if<GaussianStats>(&s)) {
      u64(g->n);
      f64(g->sum);
      f64(g->sum_sq);
    } else if (const auto* p = std::get_if<PoissonStats>(&s)) {
      u64(p->n);
      u64(p->sum);
    } else {
      const auto& b = std::get<BernoulliStats>(s);
      u64(b.n);
      u64(b.ones);
    }
  }
  void gate(const AlertGateState& g) {
    f64(g.policy.threshold);
    f64(g.policy.hysteresis);
    u64(g.policy.cooldown_steps);
    u64(g.policy.min_run_length);
    boolean(g.armed);
    optional(g.last_alert_t, &Writer::u64);
  }
  template <class S>
  void head(const S& s) {
    // Every state starts with these fields in this order, and Reader::head reads the same
    // sequence.
    u64(s.t);
    optional(s.watermark_ns, &Writer::i64);
    counters(s.late_data);
  }
  // The three fields every state ends with.
  template <class S>
  void tail(const S& s) {
    pending(s.pending_events);
    u64(s.next_arrival_seq);
    gate(s.alert_gate);
  }

  Bytes take(std::size_t expected) {
    // A writer that drifts from its prax_size, e.g. a field added to one and not the other, stops
    // here on its first write.
    if (out_.size() != expected) invariant_failure("binary state payload size differs from its computed size");
    return std::move(out_);
  }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  Result<std::uint64_t> u64() {
    // need() fails before any byte is consumed, so a truncated record gives an error without
    // moving the position.
    LUNOR_TRY(need(8));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 8;
    return v;
  }
  Result<std::uint32_t> u32() {
    LUNOR_TRY(need(4));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += 4;
    return v;
  }
  Result<std::int64_t> i64() {
    LUNOR_ASSIGN(std::uint64_t v, u64());
    return static_cast<std::int64_t>(v);
  }
  Result<double> f64() {
    LUNOR_ASSIGN(std::uint64_t v, u64());
    return std::bit_cast<double>(v);
  }
  Result<std::uint8_t> byte() {
    LUNOR_TRY(need(1));
    return bytes_[pos_++];
  }
  Result<bool> boolean() {
    LUNOR_ASSIGN(std::uint8_t b, byte());
    // Only 0 and 1 are accepted, so every decoded bool is the value that was written.
    if (b > 1) return fail(text::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
    return b == 1;
  }
  template <class T>
  Result<std::optional<T>> optional(Result<T> (Reader::*read)()) {
    LUNOR_ASSIGN(std::uint8_t tag, byte());
    // Tag 0 means absent, tag 1 is followed by the value, and any other byte is an error.
    if (tag > 1) return fail(text::format("tag for enum is not valid, found {}", tag));
    if (tag == 0) return std::optional<T>();
    LUNOR_ASSIGN(T v, (this->*read)());
    return std::optional<T>(v);
  }
  // A list: its count, then the elements, with memory reserved only for what
  // fits in kMaxPreallocBytes until the elements are there.
  template <class T>
  Result<std::vector<T>> list(std::size_t element_bytes, Result<T> (Reader::*read)()) {
    LUNOR_ASSIGN(std::uint64_t n, u64());
    std::vector<T> out;
    // The reservation is capped at kMaxPreallocBytes / element_bytes elements: for doubles
    // 1,048,576 / 8 = 131,072, even when the count reads as 2^64−1. Longer lists grow as their
    // elements are read, and a false count fails at the first missing element.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxPreallocBytes / element_bytes)));
    for (std::uint64_t i = 0; i < n; ++i) {
      LUNOR_ASSIGN(T v, (this->*read)());
      out.push_back(std::move(v));
    }
    return out;
  }

  Result<LateDataCounters> counters() {
    LateDataCounters c;
    // Reads the fields in the order Writer::counters writes them.
    for (std::uint64_t* f : {&c.late_events, &c.buffered_events, &c.reordered_events, &c.dropped_oldest,
                             &c.dropped_newest, &c.overflow_errors}) {
      LUNOR_ASSIGN(*f, u64());
    }
    return c;
  }
  Result<PendingEvent> pending() {
    PendingEvent e;
    LUNOR_ASSIGN(e.x, f64());
    LUNOR_ASSIGN(e.t_ns, i64());
    LUNOR_ASSIGN(e.arrival_seq, u64());
    return e;
  }
  Result<ObservationStats> stats() {
    LUNOR_ASSIGN(std::uint32_t index, u32());
    switch (index) {
      case 0: {
        GaussianStats g;
        LUNOR_ASSIGN(g.n, u64());
        LUNOR_ASSIGN(g.sum, f64());
        LUNOR_ASSIGN(g.sum_sq, f64());
        return ObservationStats(g);
      }
      case 1: {
        PoissonStats p;
        LUNOR_ASSIGN(p.n, u64());
        LUNOR_ASSIGN(p.sum, u64());
        return ObservationStats(p);
      }
      case 2: {
        BernoulliStats b;
        LUNOR_ASSIGN(b.n, u64());
        LUNOR_ASSIGN(b.ones, u64());
        return ObservationStats(b);
      }
      default:
        // An unknown index is refused here, because no field layout is known for it.
        return fail(text::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", index));
    }
  }
  Result<AlertGateState> gate() {
    AlertGateState g;
    LUNOR_ASSIGN(g.policy.threshold, f64());
    LUNOR_ASSIGN(g.policy.hysteresis, f64());
    LUNOR_ASSIGN(g.policy.cooldown_steps, u64());
    LUNOR_ASSIGN(g.policy.min_run_length, u64());
    LUNOR_ASSIGN(g.armed, boolean());
    LUNOR_ASSIGN(g.last_alert_t, optional(&Reader::u64));
    return g;
  }
  template <class S>
  Status head(S& s) {
    LUNOR_ASSIGN(s.t, u64());
    LUNOR_ASSIGN(s.watermark_ns, optional(&Reader::i64));
    LUNOR_ASSIGN(s.late_data, counters());
    return {};
  }
  template <class S>
  Status tail(S& s) {
    // element_bytes is the in-memory size of PendingEvent here; it only bounds the reservation and
    // is not the 24 encoded bytes.
    LUNOR_ASSIGN(s.pending_events, list<PendingEvent>(sizeof(PendingEvent), &Reader::pending));
    LUNOR_ASSIGN(s.next_arrival_seq, u64());
    LUNOR_ASSIGN(s.alert_gate, gate());
    return {};
  }

 private:
  Status need(std::size_t n) const {
    // pos_ never passes the span's size, so this subtraction cannot wrap.
    if (bytes_.size() - pos_ < n) return fail("io error: unexpected end of file");
    return {};
  }
  static LunorError fail(std::string text) { return LunorError::invalid_input(std::move(text)); }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <class S>
std::size_t head_size(const S& s) noexcept {
  // The step count t (8), the watermark optional (1 or 9), then the 48 counter bytes.
  return 8 + optional_size(s.watermark_ns.has_value()) + kCountersSize;
}

}  // namespace

// Example: no watermark, two log probabilities, two Gaussian stats, no pending events and no last
// alert: head 8+1+48=57, then 8+16, 8+56, 8+0, next_arrival_seq 8 and gate 33+1, 195 bytes in all.
std::size_t prax_size(const BocpdState& s) noexcept {
  std::size_t stats = 0;
  for (const auto& r : s.run_stats) stats += stats_size(r);
  return head_size(s) + 8 + 8 * s.log_run_probs.size() + 8 + stats + 8 + kPendingSize * s.pending_events.size() +
         8 + gate_size(s.alert_gate);
}

std::size_t prax_size(const CusumState& s) noexcept {
  // Head, then score and steps_since_alert (8 each), the pending count, 24 bytes per event,
  // next_arrival_seq and the gate.
  return head_size(s) + 8 + 8 + 8 + kPendingSize * s.pending_events.size() + 8 + gate_size(s.alert_gate);
}

std::size_t prax_size(const PageHinkleyState& s) noexcept {
  // Page-Hinkley's five own fields (n, running_mean, cumulative_sum, cumulative_min and
  // steps_since_alert) take 8 bytes each.
  return head_size(s) + 5 * 8 + 8 + kPendingSize * s.pending_events.size() + 8 + gate_size(s.alert_gate);
}

// The field order must match read_prax<BocpdState> exactly; each of the two lists carries its own
// count, so the encoding does not require equal lengths.
Bytes write_prax(const BocpdState& s) {
  const std::size_t size = prax_size(s);
  Writer w(size);
  w.head(s);
  w.count(s.log_run_probs.size());
  for (double p : s.log_run_probs) w.f64(p);
  w.count(s.run_stats.size());
  for (const auto& r : s.run_stats) w.stats(r);
  w.tail(s);
  return w.take(size);
}

Bytes write_prax(const CusumState& s) {
  const std::size_t size = prax_size(s);
  Writer w(size);
  w.head(s);
  w.f64(s.score);
  w.u64(s.steps_since_alert);
  w.tail(s);
  return w.take(size);
}

Bytes write_prax(const PageHinkleyState& s) {
  const std::size_t size = prax_size(s);
  Writer w(size);
  w.head(s);
  w.u64(s.n);
  w.f64(s.running_mean);
  w.f64(s.cumulative_sum);
  w.f64(s.cumulative_min);
  w.u64(s.steps_since_alert);
  w.tail(s);
  return w.take(size);
}

template <>
Result<BocpdState> read_prax<BocpdState>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  BocpdState s;
  LUNOR_TRY(r.head(s));
  LUNOR_ASSIGN(s.log_run_probs, r.list<double>(sizeof(double), &Reader::f64));
  LUNOR_ASSIGN(s.run_stats, r.list<ObservationStats>(sizeof(ObservationStats), &Reader::stats));
  LUNOR_TRY(r.tail(s));
  return s;
}

template <>
Result<CusumState> read_prax<CusumState>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  CusumState s;
  LUNOR_TRY(r.head(s));
  LUNOR_ASSIGN(s.score, r.f64());
  LUNOR_ASSIGN(s.steps_since_alert, r.u64());
  LUNOR_TRY(r.tail(s));
  return s;
}

template <>
Result<PageHinkleyState> read_prax<PageHinkleyState>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PageHinkleyState s;
  LUNOR_TRY(r.head(s));
  LUNOR_ASSIGN(s.n, r.u64());
  LUNOR_ASSIGN(s.running_mean, r.f64());
  LUNOR_ASSIGN(s.cumulative_sum, r.f64());
  LUNOR_ASSIGN(s.cumulative_min, r.f64());
  LUNOR_ASSIGN(s.steps_since_alert, r.u64());
  LUNOR_TRY(r.tail(s));
  return s;
}

}  // namespace lunor
