// Tables of record texts with the record each reads as, or the reader's error.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace lunor::testing {

template <class T>
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<T> value;  // the record read, or none when reading fails
  std::string error;       // the reader's error text when it fails
};

template <class T>
void check_reads(const std::vector<ReadCase<T>>& cases) {
  for (const ReadCase<T>& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Parsed<T> got = json::read_text<T>(c.text);
    if (c.value.has_value()) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

}  // namespace lunor::testing
