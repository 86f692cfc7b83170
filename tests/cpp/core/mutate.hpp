// Deterministic pseudo-random mutations of valid texts, for feeding readers
// malformed and truncated input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lunor::testing {

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // One to four edits: replace, insert or delete bytes, truncate, or copy a
  // slice of the text elsewhere.
  std::string mutate(std::string s) {
    static constexpr std::string_view kAlphabet = "{}[]:,\"\\-+.0123456789eEtrufalsn \n\tux\x01\xc3\xa9\xff";
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t pos = next() % s.size();
      switch (next() % 5) {
        case 0:
          s[pos] = kAlphabet[next() % kAlphabet.size()];
          break;
        case 1:
          s.insert(pos, 1, kAlphabet[next() % kAlphabet.size()]);
          break;
        case 2:
          s.erase(pos, 1 + next() % 3);
          break;
        case 3:
          s.resize(pos);
          break;
        default:
          s.insert(pos, s.substr(next() % s.size(), 1 + next() % 8));
      }
    }
    return s;
  }

 private:
  std::uint64_t state_;
};

}  // namespace lunor::testing
