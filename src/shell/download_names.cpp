/*
 * Turns a suggested download name into one file name. The last path part is decoded as UTF-8,
 * control and invisible characters are dropped, characters forbidden elsewhere become '_', the
 * ends are trimmed, device names are escaped and the length is capped at kMaxDownloadNameBytes.
 * The folder comes from user-dirs.dirs, and reserve_download_file claims "name", "name (1)" and so
 * on by creating the file exclusively.
 */
#include "shell/download_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or -1 for an
// invalid sequence (i then skips one byte).
long next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return -1;
  }
  // Keeps the payload bits of the lead byte: for "é" (C3 A9), C3 & 0x1F = 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9.
  long cp = extra == 0 ? c : c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char n = byte(i + k);
    if ((n & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (n & 0x3F);
  }
  static const long kMin[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values beyond U+10FFFF and
  // surrogates.
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool dropped(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;                   // C0, DEL, C1
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;               // directional marks
  if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) return true;  // embeddings, isolates
  if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0x2060 || cp == 0xFEFF) return true;  // invisible
  return false;
}

// cp != 0 keeps strchr from matching the string's terminator.
bool forbidden_elsewhere(long cp) { return cp != 0 && cp < 0x80 && std::strchr("<>:\"|?*", static_cast<int>(cp)); }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool reserved_device(std::string_view name) {
  // Only the part before the first dot counts, with trailing blanks dropped and letters
  // uppercased: "con .txt" gives "CON", while "COM0" and "COM10" are not devices.
  std::string base = upper_ascii(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Leading and trailing blanks and dots go, so "." and ".." become empty.
void trim_ends(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && (s[lead] == ' ' || s[lead] == '.')) ++lead;
  s.erase(0, lead);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  auto cut = suggested.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  std::string clean;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t from = i;
    long cp = next_code_point(last, i);
    if (cp < 0 || dropped(cp)) continue;
    // "b<c>.txt" becomes "b_c_.txt".
    if (forbidden_elsewhere(cp)) {
      clean += '_';
      continue;
    }
    clean.append(last.substr(from, i - from));
  }
  trim_ends(clean);
  if (clean.empty()) return "download";
  // "con.txt" becomes "_con.txt".
  if (reserved_device(clean)) clean.insert(0, "_");
  if (clean.size() > kMaxDownloadNameBytes) {
    auto dot = clean.rfind('.');
    // An extension of at most 16 bytes, dot included, survives the cut; a leading dot is no
    // extension.
    std::string ext = dot != std::string::npos && dot > 0 && clean.size() - dot <= 16 ? clean.substr(dot) : "";
    clean = cut_utf8(clean, kMaxDownloadNameBytes - ext.size()) + ext;
    trim_ends(clean);
    if (clean.empty()) return "download";
  }
  return clean;
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  auto dot = name.rfind('.');
  // Uses the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz", and ".bashrc" has no extension and
  // gives ".bashrc (2)".
  bool has_ext = dot != std::string_view::npos && dot > 0;
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  std::string suffix = " (" + std::to_string(n) + ")";
  // The numbered name keeps within the cap too.
  std::string cut = cut_utf8(stem, kMaxDownloadNameBytes > suffix.size() + ext.size() ? kMaxDownloadNameBytes - suffix.size() - ext.size() : 1);
  return cut + suffix + std::string(ext);
}

std::filesystem::path download_dir_from(std::string_view text, const std::filesystem::path& home) {
  if (home.empty()) return {};
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    auto at = line.find_first_not_of(" \t");
    // Leading blanks are allowed; the key includes the opening quote, so an unquoted value is
    // skipped.
    if (at == std::string::npos || line.compare(at, key.size(), key) != 0) continue;
    auto end = line.find('"', at + key.size());
    if (end == std::string::npos) continue;
    std::string value = line.substr(at + key.size(), end - at - key.size());
    // "$HOME/Downloads" gives home/"Downloads"; "$HOMEX" is skipped and later lines are tried.
    if (value.starts_with("$HOME")) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      // "$HOME/" alone means the home folder itself, which user-dirs treats as "not set".
      if (rest.empty() || rest == "/") break;
      return home / rest.substr(1);
    }
    // An absolute path is taken as written; any other value is skipped.
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  // With no usable line, or a line naming the home folder itself, the result is home/"Downloads";
  // the first usable line wins.
  return home / "Downloads";
}

Result<std::filesystem::path> user_download_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error{"HOME is not set: no download folder"};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config; a missing file reads as empty
  // text.
  std::filesystem::path config_dir = config && *config == '/' ? std::filesystem::path(config) : std::filesystem::path(home) / ".config";
  std::ifstream in(config_dir / "user-dirs.dirs");
  std::stringstream text;
  if (in) text << in.rdbuf();
  return download_dir_from(text.str(), home);
}

Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, std::string_view name) {
  for (unsigned n = 0; n < 10000; ++n) {
    std::filesystem::path candidate = dir / numbered_name(name, n);
    // O_CREAT with O_EXCL checks and claims the name in one step, so no two callers get the same
    // file. O_NOFOLLOW refuses a symbolic link as the last part. The file is created empty with
    // mode 0600.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only EEXIST moves on to the next number; any other error ends the search.
    if (errno != EEXIST) return Error{candidate.string() + ": " + std::strerror(errno)};
  }
  // Reached when "name" through "name (9999)" are all taken.
  return Error{"no free file name in " + dir.string()};
}

}  // namespace velmora
