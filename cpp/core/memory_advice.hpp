// Advice to the system about memory the engine is about to write.
#pragma once

#include <cstddef>
#include <vector>

namespace lunor::memory {

// Asks the system to back the whole 2 MiB pages of [data, data + bytes) with
// huge pages, where it grants them on request. A long list written once from
// end to end otherwise spends more time in first-touch page faults than in
// the writing. Only advice: nothing changes when it is refused or unknown.
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

// Reserves room for `count` elements of a list that is about to be written
// from end to end, with that advice, and nothing else.
template <class T>
void reserve_for_one_write(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  prefer_huge_pages(list.data(), list.capacity() * sizeof(T));
}

}  // namespace lunor::memory
