#pragma once
// Where an exported file goes: the user's download folder (XDG), a safe plain file name, and a
// new file of its own that no existing file is ever replaced by.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velmora {

// The longest file name written, in bytes (most file systems allow 255).
inline constexpr std::size_t kMaxDownloadNameBytes = 200;

// A plain file name from a name the page suggests: its last path component, without control,
// bidirectional or format characters, invalid UTF-8, characters other systems forbid, leading
// dots, trailing dots and blanks; a reserved device name gets a leading "_"; cut to the length
// cap keeping the extension; "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// The n-th candidate for a name: the name itself for 0, else "stem (n).ext".
std::string numbered_name(std::string_view name, unsigned n);

// The download folder from the user-dirs.dirs text (XDG_DOWNLOAD_DIR, "$HOME/..." or absolute),
// else HOME/Downloads. Empty when HOME is empty.
std::filesystem::path download_dir_from(std::string_view user_dirs_text, const std::filesystem::path& home);

// The user's download folder: $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config), else ~/Downloads.
Result<std::filesystem::path> user_download_dir();

// A new empty file in `dir` named after `name` (numbered when taken), created exclusively with
// mode 0600; returns its path.
Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& dir, std::string_view name);

}  // namespace velmora
