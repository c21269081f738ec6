#pragma once
// The program's built-in configuration: identity, version, the one window, icons and grants.

#include <span>

#include "shell/app_context.h"

namespace velmora {

inline constexpr const char* kAppIdentifier = "com.velmoralabs.shell";
inline constexpr const char* kWindowTitle = "Velmora · Quantum-Safe Endpoint";

// The asset table of the packaged page.
AssetTable packaged_asset_table();

// The whole context. Reads only constants; the default window icon is decoded from the
// embedded 32 x 32 icon and left out when it cannot be.
AppContext build_app_context(AssetTable assets);

// Decodes a PNG into rows of RGBA pixels.
std::optional<Image> decode_png(std::span<const unsigned char> png);

}  // namespace velmora
