#pragma once
// Serving the packaged page: decoding a stored asset and naming its content type.

#include <span>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "util/result.h"

namespace velmora {

// Decodes one raw Brotli stream; fails on a corrupt or truncated stream.
Result<std::string> brotli_decode(std::span<const unsigned char> stored);
// The content type sent for a path, by its extension ("text/javascript" for scripts, so that
// module scripts load); "application/octet-stream" when unknown.
std::string content_type_for(std::string_view path);
// The table key of a request path on the app's origin: "/" and "" mean "/index.html"; a
// query or fragment is dropped.
std::string asset_key_for(std::string_view path);

// The app's own origin, where the page lives and the only sender the command channel serves.
inline constexpr const char* kAppOrigin = "velmora://app";
// Whether a URI is on the app's origin.
bool is_app_uri(std::string_view uri);
// Where a frame of the web view may go: the app's own pages, its object URLs, blank frames.
bool navigation_allowed(std::string_view uri);

}  // namespace velmora
