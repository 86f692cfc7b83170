#include "block_pool.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>


namespace lunor::py::block_pool {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kBlocksPerChunk = kChunkBytes / kBlockBytes;

// The first block of every chunk; blocks 1.. are handed out. Chunks are
// aligned to their size, so a block finds its chunk by masking its address.
struct Chunk {
  // Freed blocks, each holding the address of the next.
  void* freed = nullptr;
  // Blocks from here on were never handed out.
  std::size_t untouched = 1;
  std::size_t live = 0;
  // The list of chunks with a free block.
  Chunk* prev = nullptr;
  Chunk* next = nullptr;
  bool listed = false;
};
static_assert(sizeof(Chunk) <= kBlockBytes);

Chunk* g_with_room = nullptr;
Chunk* g_kept_empty = nullptr;

Chunk* chunk_of(void* block) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(std::uintptr_t{kChunkBytes} - 1));
}

void link(Chunk* c) {
  c->prev = nullptr;
  c->next = g_with_room;
  if (g_with_room != nullptr) g_with_room->prev = c;
  g_with_room = c;
  c->listed = true;
}

void unlink(Chunk* c) {
  (c->prev != nullptr ? c->prev->next : g_with_room) = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  c->listed = false;
}

Chunk* new_chunk() {
  void* memory = ::operator new(kChunkBytes, std::align_val_t(kChunkBytes), std::nothrow);
  return memory == nullptr ? nullptr : new (memory) Chunk;
}

void* take_block() {
  if (g_with_room == nullptr) {
    Chunk* c = g_kept_empty != nullptr ? std::exchange(g_kept_empty, nullptr) : new_chunk();
    if (c == nullptr) return nullptr;
    link(c);
  }
  Chunk* c = g_with_room;
  void* block = c->freed;
  if (block != nullptr) {
    c->freed = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(c) + c->untouched * kBlockBytes;
    ++c->untouched;
  }
  if (++c->live == kBlocksPerChunk - 1) unlink(c);
  return block;
}

void give_block(void* block) {
  Chunk* c = chunk_of(block);
  *static_cast<void**>(block) = c->freed;
  c->freed = block;
  if (!c->listed) link(c);
  if (--c->live != 0) return;
  unlink(c);
  if (g_kept_empty == nullptr) {
    // Its pages stay mapped: the next objects reuse them without faults.
    g_kept_empty = new (c) Chunk;
    return;
  }
  c->~Chunk();
  ::operator delete(static_cast<void*>(c), std::align_val_t(kChunkBytes));
}

}  // namespace

PyObject* alloc(PyTypeObject* type, Py_ssize_t /*items*/) {
  void* block = take_block();
  if (block == nullptr) return PyErr_NoMemory();
  std::memset(block, 0, kBlockBytes);
  return PyObject_Init(static_cast<PyObject*>(block), type);
}

void free(void* object) { give_block(object); }

}  // namespace lunor::py::block_pool
