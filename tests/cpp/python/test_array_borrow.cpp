/*
 * Checks that series conversion takes part in the borrow registry published in a capsule on
 * NumPy's multiarray module. Each test takes and releases exclusive borrows through the registry's
 * function pointers, passing its flags pointer. It then checks that conversion refuses arrays
 * whose memory overlaps a held borrow, accepts disjoint memory, and leaves no borrow behind. The
 * tests expect acquire_mut to return 0 when the borrow is taken, -1 when another borrow is held,
 * and -2 for a read-only array.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "harness.hpp"
#include "numpy_interop.hpp"

using namespace lunor;
using namespace lunor::py;
using namespace lunor::py::testing;

namespace {

// The registry as other extension modules see it on NumPy's multiarray module.
struct SharedApi {
  std::uint64_t version;
  void* flags;
  int (*acquire)(void*, PyObject*);
  int (*acquire_mut)(void*, PyObject*);
  void (*release)(void*, PyObject*);
  void (*release_mut)(void*, PyObject*);
};

const SharedApi* registry() {
  // A first conversion publishes the registry if nobody did before.
  PyRef warm = eval("np.zeros(1)");
  EXPECT_TRUE(parse_owned_series(warm.get()));
  PyRef capsule = eval("__import__('numpy._core.multiarray', fromlist=['x'])._RUST_NUMPY_BORROW_CHECKING_API");
  // Gives null with a Python error set when the capsule's name differs, which the ASSERT_NE in
  // each test catches.
  return static_cast<const SharedApi*>(PyCapsule_GetPointer(capsule.get(), "_RUST_NUMPY_BORROW_CHECKING_API"));
}

bool converts(PyObject* x) {
  auto owned = parse_owned_series(x);
  if (owned) return true;
  // Clears the conversion error so the next check starts with none pending.
  PyErr_Clear();
  return false;
}

}  // namespace

TEST(ArrayBorrow, RegistryIsPublished) {
  const SharedApi* api = registry();
  ASSERT_NE(api, nullptr);
  EXPECT_GE(api->version, 1u);
}

TEST(ArrayBorrow, ExclusiveHolderElsewhereBlocksReading) {
  const SharedApi* api = registry();
  ASSERT_NE(api, nullptr);
  PyRef base = eval("np.arange(10.0)");
  bind("base", base.get());
  ASSERT_EQ(api->acquire_mut(api->flags, base.get()), 0);

  EXPECT_FALSE(parse_owned_series(base.get()));
  auto e = take_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type.get(), PyExc_RuntimeError);
  EXPECT_EQ(e->message, "input array is already mutably borrowed");

  PyRef overlapping = eval("base[3:7]");
  // base[3:7] lies inside the held memory, so it is refused too.
  EXPECT_FALSE(converts(overlapping.get()));
  PyRef reversed = eval("base[::-1]");  // strided path reads under a borrow too
  EXPECT_FALSE(converts(reversed.get()));
  // A fresh arange has its own buffer, outside the held borrow.
  PyRef other = eval("np.arange(10.0)");
  EXPECT_TRUE(converts(other.get()));

  api->release_mut(api->flags, base.get());
  EXPECT_TRUE(converts(base.get()));
}

TEST(ArrayBorrow, InterleavedViewsDoNotConflict) {
  const SharedApi* api = registry();
  ASSERT_NE(api, nullptr);
  PyRef base = eval("np.arange(10.0)");
  bind("base", base.get());
  PyRef even = eval("base[::2]");
  PyRef odd = eval("base[1::2]");
  ASSERT_EQ(api->acquire_mut(api->flags, even.get()), 0);
  // even and odd share one buffer but no element, so the registry lets odd be read; base covers
  // the elements of both and is refused.
  EXPECT_TRUE(converts(odd.get()));
  EXPECT_FALSE(converts(base.get()));
  // A byte-shifted view of the same memory shares bytes with `even`.
  PyRef shifted = eval("np.frombuffer(base, dtype=np.uint8)[4:-4].view(np.float64)[::2]");
  EXPECT_FALSE(converts(shifted.get()));
  api->release_mut(api->flags, even.get());
}

TEST(ArrayBorrow, ConversionsLeaveNoBorrowBehind) {
  const SharedApi* api = registry();
  ASSERT_NE(api, nullptr);
  // Success, a copied layout, and failures after the borrow was taken: an
  // exclusive borrow is possible afterwards each time.
  for (const char* expr : {"np.arange(6.0)", "np.arange(6.0).reshape(2, 3).T", "np.array([1.0, np.nan])",
                           "np.array([np.inf, 1.0])[::-1]", "np.array([], dtype=np.float32)"}) {
    SCOPED_TRACE(expr);
    PyRef x = eval(expr);
    (void)converts(x.get());
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_EQ(api->acquire_mut(api->flags, x.get()), 0);
    api->release_mut(api->flags, x.get());
  }
  PyRef x = eval("np.arange(4.0)");
  PyRef t = eval("np.arange(4, dtype=np.int64)");
  auto parsed = numpy_interop::parse_numpy_series(x.get(), t.get(), MissingPolicy::Error, false);
  ASSERT_TRUE(parsed);
  // Borrowed storage keeps both borrows until it is copied.
  EXPECT_EQ(api->acquire_mut(api->flags, x.get()), -1);
  EXPECT_EQ(api->acquire_mut(api->flags, t.get()), -1);
  auto owned = std::move(*parsed).into_owned();
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ(api->acquire_mut(api->flags, x.get()), 0);
  api->release_mut(api->flags, x.get());
  EXPECT_EQ(api->acquire_mut(api->flags, t.get()), 0);
  api->release_mut(api->flags, t.get());
}

TEST(ArrayBorrow, ReadOnlyArraysCannotBeBorrowedExclusively) {
  const SharedApi* api = registry();
  ASSERT_NE(api, nullptr);
  PyRef ro = eval("np.frombuffer(np.arange(3.0).tobytes())");
  // frombuffer over bytes is not writeable, so an exclusive borrow is refused with -2 while
  // reading still converts.
  EXPECT_EQ(api->acquire_mut(api->flags, ro.get()), -2);
  EXPECT_TRUE(converts(ro.get()));
}
