/*
 * Both public functions walk a UTF-8 text one sequence at a time through decode_utf8, which yields
 * a length and a code point, or 0 for a byte that starts no valid sequence. Trimming keeps the
 * span from the first to the last non-white character. The repair copies valid sequences and turns
 * each rejected byte into U+FFFD, stepping on by one byte.
 */
#include "commands/unicode_text.h"

#include <algorithm>
#include <cstddef>

namespace velmora {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`: its length and code point, or length 0 when the byte
// there does not begin a valid shortest-form sequence.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // A continuation byte (0x80 to 0xBF) or a byte of 0xF8 and above in first place leaves len at 0.
  // So does a sequence cut off by the end of the text.
  if (len == 0 || pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms, code points past U+10FFFF and surrogates. For example, C0 80 decodes
  // to 0, which is below the minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  // One pass forward, remembering where the first and the last non-white character lie.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(text, pos, cp);
    const bool white = len != 0 && is_white_space(cp);
    len = std::max<std::size_t>(len, 1);
    if (!white) {
      begin = std::min(begin, pos);
      end = pos + len;
    }
    pos += len;
  }
  // Empty or all-white text leaves begin at size and end at 0. For example, "  a " gives begin 2
  // and end 3, so the answer is "a".
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, pos, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only the first byte is skipped, so a cut-off E2 82 at the end becomes two U+FFFD, one for
      // each byte.
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

}  // namespace velmora
