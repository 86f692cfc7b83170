// The engine's JSON facility, whole: the generic value (json_value.hpp), the
// compact writer (json_writer.hpp), the pull reader that tracks line and
// column (json_reader.hpp) and the typed record codecs (json_codec.hpp).
// Code that needs only one part includes that part.
#pragma once

#include "core/json_codec.hpp"
#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
