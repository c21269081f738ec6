#pragma once
// Serving the packaged page: decoding a stored asset and naming its content type.

#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "util/result.h"

namespace velmora {

// Decodes one raw Brotli stream; fails on a corrupt or truncated stream.
Result<std::string> brotli_decode(std::span<const unsigned char> stored);
// The page's start (its documents, scripts and style sheets), decoded on a thread of its own
// from the moment the shell starts, while the web view's processes start: the web process
// asks for them one after the other, each waiting for the one before, and would otherwise wait
// for each decoding as well. Each is handed out once, its copy then gone; any other asset, or
// one asked for again, is decoded when asked for.
class DecodedAhead {
 public:
  explicit DecodedAhead(const AssetTable& table);
  // The decoding of `key` when it was decoded ahead and not taken yet (waiting for the thread
  // to finish); nothing otherwise.
  std::optional<Result<std::string>> take(std::string_view key);

 private:
  std::future<std::map<std::string, Result<std::string>, std::less<>>> pending_;
  std::map<std::string, Result<std::string>, std::less<>> ready_;
};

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
