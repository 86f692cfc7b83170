// Unicode white space (the White_Space property), for the texts that are
// refused or dropped when they hold nothing but white space. This is wider
// than isspace: it includes U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
#pragma once

#include <string_view>

namespace lunor::unicode {

bool is_white_space(char32_t cp) noexcept;

// `s` without the white space at both ends. Bytes that are not valid UTF-8
// count as content, never as white space.
std::string_view trim_white_space(std::string_view s) noexcept;

// True for the empty text and for a text of white space only.
inline bool is_blank(std::string_view s) noexcept { return trim_white_space(s).empty(); }

}  // namespace lunor::unicode
