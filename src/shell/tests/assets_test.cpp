/*
 * Tests the asset layer: Brotli decoding that refuses cut or padded streams, a DecodedAhead holder
 * that decodes the page's starting files when built and hands each out once, lookup of entries by
 * exact key, content types by extension, request paths turned into keys, and which URIs count as
 * the app's own origin. Each table here is built from an AssetEntry array listed in key order,
 * pointing at bytes that outlive the table.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/assets.h"

namespace velmora {
namespace {

// Compresses at quality 5 in text mode into a buffer sized for the encoder's worst case plus
// slack; n goes in as the capacity and comes back as the bytes written, so the resize trims the
// spare tail. A failed encode is only recorded, not fatal.
std::vector<unsigned char> compress(const std::string& s) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, s.size(),
                                    reinterpret_cast<const uint8_t*>(s.data()), &n, out.data()));
  out.resize(n);
  return out;
}

TEST(Assets, DecodesBrotliAndRefusesDamagedStreams) {
  std::string text(100000, 'x');
  // Every seventh byte becomes a letter cycling through the alphabet (i = 7 gives 'a' + 7, an
  // 'h'), so the text is not one long run and decoding is checked on varied content.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto packed = compress(text);
  auto r = brotli_decode(packed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), text);
  // Half a valid stream must fail rather than yield the text decoded so far.
  EXPECT_FALSE(brotli_decode(std::span(packed).first(packed.size() / 2)).ok()) << "truncated";
  auto extra = packed;
  // A single zero byte after a complete stream must also fail, so a decode only succeeds when the
  // stream ends exactly at the input's end.
  extra.push_back(0);
  EXPECT_FALSE(brotli_decode(extra).ok()) << "trailing bytes";
}

TEST(Assets, ThePagesStartIsDecodedAheadAndHandedOutOnce) {
  const std::string html = "<!doctype html><script type=module src=/assets/a.js></script>";
  const std::string script(50000, ';');
  const std::string style = "body{color:red}";
  const auto packed_html = compress(html), packed_script = compress(script), packed_style = compress(style),
             packed_png = compress("png");
  // These three bytes are not a valid Brotli stream; the entry checks that a failure found while
  // decoding ahead is kept, not dropped.
  static const unsigned char damaged[] = {0xff, 0xff, 0xff};
  const AssetEntry entries[] = {{"/assets/a.js", packed_script.data(), packed_script.size()},
                                {"/assets/b.css", packed_style.data(), packed_style.size()},
                                {"/assets/broken.js", damaged, sizeof damaged},
                                {"/icon.png", packed_png.data(), packed_png.size()},
                                {"/index.html", packed_html.data(), packed_html.size()}};
  // The cases below show which entries are decoded ahead: the index page and the entries under
  // /assets/, but not the icon.
  DecodedAhead ahead(AssetTable{entries, {}});
  struct Case {
    const char* key;
    std::optional<std::string> expected;  // nothing: not decoded ahead (or taken already)
  };
  const Case cases[] = {
      {"/index.html", html}, {"/assets/a.js", script}, {"/assets/b.css", style},
      {"/icon.png", std::nullopt},       // not part of the page's start
      {"/index.html", std::nullopt},     // taken already: the caller decodes it again
      {"/missing.js", std::nullopt},
  };
  for (const auto& c : cases) {
    // take gives an empty optional when nothing is held for the key, otherwise the decode's
    // result, which may itself be a failure.
    auto got = ahead.take(c.key);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.key;
    if (!got) continue;
    ASSERT_TRUE(got->ok()) << c.key;
    EXPECT_EQ(got->value(), *c.expected) << c.key;
  }
  // Taken after the loop: the damaged entry was held as a failed result, so the optional has a
  // value whose ok() is false.
  auto broken = ahead.take("/assets/broken.js");
  ASSERT_TRUE(broken.has_value());
  EXPECT_FALSE(broken->ok()) << "a damaged stream decoded ahead fails as it would when asked for";
}

TEST(Assets, LookupContentTypesAndKeys) {
  static const unsigned char a[] = {1}, b[] = {2}, c[] = {3};
  const AssetEntry entries[] = {{"/assets/index-a.css", a, 1}, {"/assets/index-b.js", b, 1}, {"/index.html", c, 1}};
  AssetTable t{entries, {}};
  // find matches the whole key only; a shortened key or the empty string gives null.
  ASSERT_NE(t.find("/index.html"), nullptr);
  EXPECT_EQ(t.find("/index.html")->data, c);
  EXPECT_EQ(t.find("/assets/index-a.css")->data, a);
  EXPECT_EQ(t.find("/index.htm"), nullptr);
  EXPECT_EQ(t.find(""), nullptr);

  // The type comes from the extension of the last path part: a dot in a folder name, as in
  // "/dir.d/file", does not count, and no extension gives the generic binary type.
  const std::pair<const char*, const char*> types[] = {
      {"/index.html", "text/html"}, {"/assets/index-b.js", "text/javascript"}, {"/a.css", "text/css"},
      {"/x.svg", "image/svg+xml"},  {"/noext", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"}};
  for (auto [path, type] : types) EXPECT_EQ(content_type_for(path), type) << path;

  // The root and an empty path both map to the index page; a query or fragment is cut off before
  // lookup.
  const std::pair<const char*, const char*> keys[] = {
      {"/", "/index.html"}, {"", "/index.html"}, {"/index.html?x=1", "/index.html"}, {"/a.js#f", "/a.js"}};
  for (auto [path, key] : keys) EXPECT_EQ(asset_key_for(path), key) << path;
}

TEST(Assets, OnlyTheAppsOriginIsServedAndNavigable) {
  const std::pair<const char*, bool> cases[] = {
      {"velmora://app/index.html", true},
      {"velmora://app", true},
      {"velmora://app/", true},
      {"blob:velmora://app/5f0c-11", true},
      {"about:blank", true},
      {"velmora://app.evil/index.html", false},
      {"velmora://app@evil/", false},
      {"velmora://apps/", false},
      {"blob:https://evil.example/1", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:8787/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
  };
  for (auto [uri, ok] : cases) EXPECT_EQ(navigation_allowed(uri), ok) << uri;
  // is_app_uri is narrower than navigation_allowed: a blob URL of the app can be navigated to, but
  // messages from it are not taken as from the app.
  EXPECT_FALSE(is_app_uri("blob:velmora://app/1")) << "an object URL is not a sender";
}

}  // namespace
}  // namespace velmora
