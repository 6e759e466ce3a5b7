#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// Returns the text as valid UTF-8: each maximal ill-formed subsequence
// (stray continuation bytes, truncated or overlong sequences, surrogates,
// code points above U+10FFFF) becomes one U+FFFD, as a decoder that replaces
// errors the usual way does. Board lines, frontend texts and child output are
// bytes we do not control; everything we pass on is valid UTF-8.
//
// The wire needs exactly this count of replacement characters, because a
// frontend compares texts with what such a decoder makes of the same bytes.
// A Tk label only needs valid UTF-8, so the same rule serves the launcher's
// window; what Tk needs beyond that (no NUL) the launcher adds itself.
std::string sanitize_utf8(std::string_view bytes);

// Decodes one code point from valid-or-not UTF-8 starting at `pos`; advances
// `pos` past it. Ill-formed input yields U+FFFD and skips the maximal
// ill-formed subsequence.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

}  // namespace quorvane
