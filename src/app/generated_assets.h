#pragma once
// The packaged page and the embedded icons, generated at build time from the built page
// folder and icons/ (see cmake/app.cmake).

#include <span>
#include <string>
#include <vector>

#include "shell/app_context.h"

namespace velmora::generated {

// Sorted by key.
std::span<const AssetEntry> asset_entries();
// "'sha256-<base64>'" of each script bundle.
std::vector<std::string> script_hashes();
std::span<const unsigned char> icon_32_png();
std::span<const unsigned char> icon_128_png();

}  // namespace velmora::generated
