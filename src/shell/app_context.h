#pragma once
// What the program carries about itself, fixed at build time: identity, version, the one
// window's options, the packaged page (asset table), icons and the page's grants on the
// shell's built-in commands.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release part
  std::string build;  // empty: no build part
};

// One file of the packaged page: the path on the app's origin and one raw Brotli stream.
struct AssetEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// The packaged page. `entries` is sorted by key (generated at build time), so lookup is a
// binary search; the table never changes.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::vector<std::string> global_hashes;  // script hashes, "'sha256-<base64>'"

  const AssetEntry* find(std::string_view key) const;
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows of RGBA pixels, top to bottom
};

struct WindowOptions {
  std::string label;
  std::string page;  // path within the asset table, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> max_size;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  bool incognito = false;
  bool drag_drop_handling = true;
};

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string description;
  std::string package_name;
};

// The shell's built-in commands are named `facility.command`; application command names have
// no dot. The page is granted the event facility's two, by which it subscribes to events.
inline constexpr std::string_view kEventListen = "event.listen";
inline constexpr std::string_view kEventUnlisten = "event.unlisten";
inline bool is_builtin_command(std::string_view name) { return name.find('.') != std::string_view::npos; }

struct AppContext {
  std::string product_name;
  SemVer version;
  std::string identifier;  // reverse-domain; names the per-user folders
  std::string company_name;
  PackageInfo package;
  std::vector<WindowOptions> windows;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  AssetTable assets;
  std::optional<Image> default_window_icon;
  // Built-in commands (`facility.command`), by window label, that the page may use.
  std::map<std::string, std::set<std::string>> granted_builtins;
  std::optional<std::string> content_security_policy;
};

}  // namespace velmora
