#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Returns the text as valid UTF-8: each maximal ill-formed subsequence
// (stray continuation bytes, truncated or overlong sequences, surrogates,
// code points above U+10FFFF) becomes U+FFFD. Board lines and frontend texts
// are bytes we do not control; everything we pass on is valid UTF-8.
std::string sanitize_utf8(std::string_view bytes);

// Decodes one code point from valid-or-not UTF-8 starting at `pos`; advances
// `pos` past it. Ill-formed input yields U+FFFD and skips the maximal
// ill-formed subsequence.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

}  // namespace quorvane
