// Any byte string through the binary state reader of each detector kind: no
// crash, and a state it accepts is written back as the bytes it was read
// from (the reader ignores what follows a complete record) and reads again
// as the same state. States are compared through their bytes so that NaN
// fields, which the binary form keeps, compare as themselves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  round_trip<BocpdState>(input);
  round_trip<CusumState>(input);
  round_trip<PageHinkleyState>(input);
  return 0;
}
