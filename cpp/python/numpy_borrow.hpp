// Shared read borrows of NumPy array memory, through the process-wide borrow
// registry that extension modules share via NumPy's multiarray module. The
// binding only ever takes shared borrows, for the length of one conversion.
#pragma once

#include <optional>
#include <utility>

#include "py_ref.hpp"

namespace lunor::py {

class ArrayReadBorrow {
 public:
  // Takes a shared read borrow of the array's memory (the array must stay
  // alive until the borrow is released). nullopt with RuntimeError set when
  // another holder has the memory borrowed exclusively, or with the failure
  // of reaching the registry. Interpreter lock held; NumPy API loaded.
  static std::optional<ArrayReadBorrow> acquire(PyObject* array);

  ArrayReadBorrow(ArrayReadBorrow&& o) noexcept : array_(std::exchange(o.array_, nullptr)) {}
  ArrayReadBorrow(const ArrayReadBorrow&) = delete;
  ArrayReadBorrow& operator=(const ArrayReadBorrow&) = delete;
  ArrayReadBorrow& operator=(ArrayReadBorrow&& o) noexcept {
    if (this != &o) {
      release();
      array_ = std::exchange(o.array_, nullptr);
    }
    return *this;
  }
  // Released with the interpreter lock held.
  ~ArrayReadBorrow() { release(); }

 private:
  explicit ArrayReadBorrow(PyObject* array) noexcept : array_(array) {}
  void release() noexcept;
  PyObject* array_;
};

}  // namespace lunor::py
