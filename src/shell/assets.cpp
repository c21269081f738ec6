/*
 * Serves the packaged page. Request paths become table keys, keys are found by binary search, and
 * their Brotli streams are decoded; the page's documents, scripts and style sheets are decoded
 * ahead on a thread of their own, and DecodedAhead::take hands each of them out once. URIs are
 * judged against kAppOrigin by string prefix.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <brotli/decode.h>

namespace velmora {

const AssetEntry* AssetTable::find(std::string_view key) const {
  // lower_bound needs the entries sorted by key; a missing key lands on a larger key or on the
  // end, hence the equality test.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

Result<std::string> brotli_decode(std::span<const unsigned char> stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return Error{"brotli: out of memory"};
  std::string out;
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::array<std::uint8_t, 65536> buf{};
  BrotliDecoderResult r;
  // The whole input is given at once, so the loop repeats only while output fills the 64 KiB
  // buffer; a stream that ends early stops needing more input and fails below.
  do {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return Error{"brotli: corrupt or truncated stream"};
  if (avail_in != 0) return Error{"brotli: trailing bytes after the stream"};
  return out;
}

DecodedAhead::DecodedAhead(const AssetTable& table) {
  std::vector<AssetEntry> start;
  for (const AssetEntry& e : table.entries) {
    const std::string type = content_type_for(e.key);
    if (type == "text/html" || type == "text/javascript" || type == "text/css") start.push_back(e);
  }
  // std::launch::async starts the thread now and the list is moved into it; the future's
  // destructor waits for that thread even if take is never called.
  pending_ = std::async(std::launch::async, [start = std::move(start)] {
    std::map<std::string, Result<std::string>, std::less<>> out;
    for (const AssetEntry& e : start) out.emplace(std::string(e.key), brotli_decode({e.data, e.size}));
    return out;
  });
}

std::optional<Result<std::string>> DecodedAhead::take(std::string_view key) {
  // The first take waits for the thread and moves its map here; get leaves pending_ invalid, so
  // later calls look only in ready_.
  if (pending_.valid()) ready_ = pending_.get();
  auto it = ready_.find(key);
  if (it == ready_.end()) return std::nullopt;
  // Moved out and erased, so a second take of the same key returns nothing.
  std::optional<Result<std::string>> out(std::move(it->second));
  ready_.erase(it);
  return out;
}

std::string content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},     {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},       {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},      {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  auto dot = path.rfind('.');
  // A dot counts only in the last path segment, so "/v1.2/app" has no extension; matching is exact
  // and case-sensitive, so ".HTML" gets octet-stream.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    auto ext = path.substr(dot);
    for (auto [e, t] : kTypes) {
      if (e == ext) return std::string(t);
    }
  }
  return "application/octet-stream";
}

bool is_app_uri(std::string_view uri) {
  std::string_view origin = kAppOrigin;
  return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/'));
}

bool navigation_allowed(std::string_view uri) {
  if (is_app_uri(uri)) return true;
  if (uri.starts_with("blob:")) return is_app_uri(uri.substr(5));
  return uri == "about:blank" || uri == "about:srcdoc";
}

std::string asset_key_for(std::string_view path) {
  // Query and fragment go first, so "/?v=2" becomes "/index.html" and "app.js" becomes "/app.js".
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") return "/index.html";
  std::string key(path);
  if (key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

}  // namespace velmora
