// Memory for the objects of a class made by the million: OnlineStepResult,
// one per row of an update_many. Python's allocator gives each arena of
// small objects back to the system as soon as it empties, so every long
// batch pays the first-touch page faults of all its objects again, and those
// faults cost more than the rest of the batch. The pool hands out
// fixed-size blocks carved from 2 MiB chunks taken from the C++ allocator,
// which keeps such memory for reuse, and is cheaper per object besides.
//
// A chunk goes back to the system when its last block is freed, except one
// empty chunk kept for the next objects, so that a loop making and dropping
// one object at a time does not map and unmap a chunk each time. Every call
// runs with the interpreter lock held, which is what guards the pool.
#pragma once

#include <cstddef>

#include "py_ref.hpp"

namespace lunor::py::block_pool {

// The size of every block; an instance must fit in one.
inline constexpr std::size_t kBlockBytes = 64;

// Py_tp_alloc: a new object of `type` (a class without items) in a block,
// zero-filled but for its header, or null with MemoryError set.
PyObject* alloc(PyTypeObject* type, Py_ssize_t items);

// Py_tp_free: returns the block of an object made by `alloc`.
void free(void* object);

}  // namespace lunor::py::block_pool
