// What the fuzz targets share: a property check that ends the run where the
// fuzzer sees it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace lunor::fuzz {

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace lunor::fuzz
