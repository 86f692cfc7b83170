#include "numpy_borrow.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "numpy_api.hpp"

namespace lunor::py {

namespace {

// The registry is published as a capsule attribute of NumPy's multiarray
// module under the name and layout that the Rust NumPy bindings use, so that
// extension modules built with them and this one see each other's borrows.
// Whoever installs it first serves everyone; later versions only append
// functions, so any version >= 1 starts with this layout.
constexpr const char* kCapsuleName = "_RUST_NUMPY_BORROW_CHECKING_API";

using AcquireFn = int (*)(void* flags, PyArrayObject* array);
using ReleaseFn = void (*)(void* flags, PyArrayObject* array);

struct SharedApi {
  std::uint64_t version;
  void* flags;
  AcquireFn acquire;
  AcquireFn acquire_mut;
  ReleaseFn release;
  ReleaseFn release_mut;
};

constexpr int kAcquired = 0;
constexpr int kConflict = -1;
constexpr int kNotWriteable = -2;

// The memory an array can touch: byte range, first element, gcd of the
// strides of its non-trivial axes, element size.
struct BorrowKey {
  char* lo = nullptr;
  char* hi = nullptr;
  char* data = nullptr;
  std::int64_t gcd = 0;
  std::int64_t itemsize = 0;
  friend bool operator==(const BorrowKey&, const BorrowKey&) = default;
};

BorrowKey key_of(PyArrayObject* array) {
  BorrowKey key;
  key.data = static_cast<char*>(PyArray_DATA(array));
  key.itemsize = static_cast<std::int64_t>(PyArray_ITEMSIZE(array));
  key.lo = key.data;
  key.hi = key.data;
  const int nd = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  for (int k = 0; k < nd; ++k) {
    if (dims[k] == 0) return key;  // no element: touches nothing
  }
  std::int64_t low = 0;
  std::int64_t high = 0;
  for (int k = 0; k < nd; ++k) {
    if (dims[k] < 2) continue;
    const std::int64_t reach = static_cast<std::int64_t>(dims[k] - 1) * static_cast<std::int64_t>(strides[k]);
    (reach < 0 ? low : high) += reach;
    key.gcd = std::gcd(key.gcd, static_cast<std::int64_t>(std::llabs(strides[k])));
  }
  key.lo = key.data + low;
  key.hi = key.data + high + key.itemsize;
  return key;
}

// Whether two arrays over the same base may share a byte. Disjoint when their
// ranges do not meet, or when their elements interleave without touching.
bool conflicts(const BorrowKey& a, const BorrowKey& b) {
  if (a.lo == a.hi || b.lo == b.hi) return false;
  if (a.hi <= b.lo || b.hi <= a.lo) return false;
  const std::int64_t g = std::gcd(a.gcd, b.gcd);
  if (g == 0) return true;
  // Every element of a starts at a.data + k*g, every element of b at
  // b.data + m*g: with r the offset of b's grid in a's, they never meet when
  // a's element ends before r and b's ends before the next grid point.
  const std::int64_t r = (((b.data - a.data) % g) + g) % g;
  return !(r >= a.itemsize && g - r >= b.itemsize);
}

struct Entry {
  BorrowKey key;
  std::int64_t readers;  // > 0 shared holds, -1 exclusive
};

struct Registry {
  std::unordered_map<void*, std::vector<Entry>> by_base;
};

// The object that owns the memory: the last ndarray of the base chain, or the
// non-array object at its end.
void* base_of(PyArrayObject* array) {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  for (;;) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr) return current;
    if (!PyArray_Check(base)) return base;
    current = base;
  }
}

int acquire_shared(void* flags, PyArrayObject* array) {
  try {
    auto& entries = static_cast<Registry*>(flags)->by_base[base_of(array)];
    const BorrowKey key = key_of(array);
    Entry* same = nullptr;
    for (auto& e : entries) {
      if (e.key == key) {
        if (e.readers < 0) return kConflict;
        same = &e;
      } else if (e.readers < 0 && conflicts(e.key, key)) {
        return kConflict;
      }
    }
    if (same != nullptr) {
      if (same->readers == INT64_MAX) return kConflict;
      ++same->readers;
    } else {
      entries.push_back({key, 1});
    }
    return kAcquired;
  } catch (...) {
    return kConflict;  // refusing is the safe answer when memory runs out
  }
}

int acquire_exclusive(void* flags, PyArrayObject* array) {
  if (!PyArray_ISWRITEABLE(array)) return kNotWriteable;
  try {
    auto& entries = static_cast<Registry*>(flags)->by_base[base_of(array)];
    const BorrowKey key = key_of(array);
    for (const auto& e : entries) {
      if (e.key == key || conflicts(e.key, key)) return kConflict;
    }
    entries.push_back({key, -1});
    return kAcquired;
  } catch (...) {
    return kConflict;
  }
}

void release_entry(void* flags, PyArrayObject* array, bool exclusive) {
  auto& by_base = static_cast<Registry*>(flags)->by_base;
  const auto it = by_base.find(base_of(array));
  if (it == by_base.end()) return;
  const BorrowKey key = key_of(array);
  auto& entries = it->second;
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    if (!(e->key == key) || (e->readers < 0) != exclusive) continue;
    if (exclusive || --e->readers == 0) entries.erase(e);
    break;
  }
  if (entries.empty()) by_base.erase(it);
}

void release_shared(void* flags, PyArrayObject* array) { release_entry(flags, array, false); }
void release_exclusive(void* flags, PyArrayObject* array) { release_entry(flags, array, true); }

void destroy_capsule(PyObject* capsule) {
  auto* api = static_cast<SharedApi*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (api == nullptr) {
    PyErr_Clear();
    return;
  }
  delete static_cast<Registry*>(api->flags);
  delete api;
}

// Process-wide: the capsule is kept alive for the life of the process.
PyObject* g_capsule = nullptr;
const SharedApi* g_api = nullptr;

const SharedApi* shared_api() {
  if (g_api != nullptr) return g_api;
  const char* module_name =
      PyArray_RUNTIME_VERSION >= NPY_2_0_API_VERSION ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyRef module(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  PyRef capsule(PyObject_GetAttrString(module.get(), kCapsuleName));
  if (!capsule) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    auto* registry = new Registry();
    auto* api = new (std::nothrow) SharedApi{1, registry, acquire_shared, acquire_exclusive, release_shared,
                                              release_exclusive};
    if (api == nullptr) {
      delete registry;
      throw std::bad_alloc();
    }
    capsule = PyRef(PyCapsule_New(api, kCapsuleName, destroy_capsule));
    if (!capsule) {
      delete registry;
      delete api;
      return nullptr;
    }
    if (PyObject_SetAttrString(module.get(), kCapsuleName, capsule.get()) < 0) return nullptr;
  }
  auto* api = static_cast<const SharedApi*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
  if (api == nullptr) return nullptr;
  if (api->version < 1) {
    PyErr_SetString(PyExc_RuntimeError,
                    text::format("unsupported version {} of the shared array borrow registry", api->version).c_str());
    return nullptr;
  }
  g_capsule = capsule.release();
  g_api = api;
  return g_api;
}

}  // namespace

std::optional<ArrayReadBorrow> ArrayReadBorrow::acquire(PyObject* array) {
  const SharedApi* api = shared_api();
  if (api == nullptr) return std::nullopt;
  const int rc = api->acquire(api->flags, reinterpret_cast<PyArrayObject*>(array));
  if (rc == kAcquired) return ArrayReadBorrow(array);
  if (rc == kConflict) {
    PyErr_SetString(PyExc_RuntimeError, "input array is already mutably borrowed");
  } else {
    PyErr_SetString(PyExc_RuntimeError,
                    text::format("unexpected result {} from the shared array borrow registry", rc).c_str());
  }
  return std::nullopt;
}

void ArrayReadBorrow::release() noexcept {
  if (array_ != nullptr) g_api->release(g_api->flags, reinterpret_cast<PyArrayObject*>(std::exchange(array_, nullptr)));
}

}  // namespace lunor::py
