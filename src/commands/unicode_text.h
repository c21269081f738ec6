#pragma once
// UTF-8 helpers for texts that come from the page or from a child process.

#include <string>
#include <string_view>

namespace velmora {

// Removes leading and trailing characters with the Unicode White_Space property from a
// UTF-8 text; inner characters stay. A byte that is not valid UTF-8 counts as a visible
// character, so trimming stops there.
std::string trim_unicode_whitespace(std::string_view text);

// The text as valid UTF-8: every byte that does not begin a valid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velmora
