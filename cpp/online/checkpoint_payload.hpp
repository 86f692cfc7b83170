// The compact binary form of the streaming states ("prax"): the record's
// fields in declaration order, fixed-width little-endian, no names, header or
// padding. The checkpoint envelope carries the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "online/baseline.hpp"
#include "online/bocpd.hpp"

namespace lunor {

using Bytes = std::vector<std::uint8_t>;

// Exact encoded sizes; the writers reserve this much once.
std::size_t prax_size(const BocpdState& state) noexcept;
std::size_t prax_size(const CusumState& state) noexcept;
std::size_t prax_size(const PageHinkleyState& state) noexcept;

// Writing cannot fail; doubles keep their bit patterns (NaN payloads, -0.0).
Bytes write_prax(const BocpdState& state);
Bytes write_prax(const CusumState& state);
Bytes write_prax(const PageHinkleyState& state);

// Reads one record from the front of `bytes`; bytes after a complete record
// are ignored. Only the tags are checked (bool, optional, statistics
// variant); the record's own validate() judges the values. Errors are
// InvalidInput with the reader's bare text ("io error: unexpected end of
// file", ...), for the caller to prefix.
template <class State>
Result<State> read_prax(std::span<const std::uint8_t> bytes);

template <>
Result<BocpdState> read_prax<BocpdState>(std::span<const std::uint8_t> bytes);
template <>
Result<CusumState> read_prax<CusumState>(std::span<const std::uint8_t> bytes);
template <>
Result<PageHinkleyState> read_prax<PageHinkleyState>(std::span<const std::uint8_t> bytes);

}  // namespace lunor
