/*
 * Checks the generated asset table against the built page folder, and the context built from that
 * table. The first test walks every entry: key order, lookup, Brotli-decoded bytes equal to the
 * file on disk, and each script's quoted SHA-256 recomputed and compared with global_hashes. It
 * then inspects the index page. The second test checks each field build_app_context sets,
 * including the decoded default icon.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>

#include "app/app_context.h"
#include "shell/assets.h"
#include "app/tests/read_file.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;

TEST(PackagedPage, EveryEntryDecodesToTheBuiltFileAndTheScriptHashRecomputes) {
  AssetTable table = packaged_asset_table();
  ASSERT_FALSE(table.entries.empty());
  std::size_t files = 0;
  // Counts the regular files under the built folder; the table must hold exactly one entry per
  // file.
  for (auto& e : fs::recursive_directory_iterator(VELMORA_DIST_DIR)) files += e.is_regular_file();
  EXPECT_EQ(table.entries.size(), files) << "one entry per file of the built page";

  std::vector<std::string> recomputed;
  int scripts = 0, sheets = 0;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const AssetEntry& e = table.entries[i];
    if (i > 0) {
      EXPECT_LT(table.entries[i - 1].key, e.key) << "sorted for lookup";
    }
    // find must return a pointer to the entry itself for each key.
    EXPECT_EQ(table.find(e.key), &e);
    auto decoded = brotli_decode({e.data, e.size});
    ASSERT_TRUE(decoded.ok()) << e.key;
    // Keys begin with a slash, which substr(1) drops to form a path relative to the built folder.
    EXPECT_EQ(decoded.value(), read_file(fs::path(VELMORA_DIST_DIR) / std::string(e.key.substr(1)))) << e.key;
    if (e.key.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(e.key.starts_with("/assets/index-")) << e.key;
      unsigned char d[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(decoded.value().data()), decoded.value().size(), d);
      unsigned char b64[64];
      // The 32 digest bytes encode to 44 base64 characters, so the quoted form is 1 + 7 + 44 + 1 =
      // 53 characters, the length checked below. b64 has room for the 44 characters plus the
      // terminator.
      int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
      recomputed.push_back("'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'");
    }
    if (e.key.ends_with(".css")) ++sheets;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  ASSERT_EQ(table.global_hashes.size(), 1u);
  EXPECT_EQ(table.global_hashes, recomputed);
  EXPECT_EQ(table.global_hashes[0].size(), 53u);

  // asset_key_for maps "/" to the index page's key, whose type and HTML content are checked next.
  const AssetEntry* index = table.find(asset_key_for("/"));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(content_type_for(index->key), "text/html");
  auto html = brotli_decode({index->data, index->size}).value();
  EXPECT_NE(html.find("<title>Velmora Desktop · Quantum-Safe Endpoint</title>"), std::string::npos);
  EXPECT_NE(html.find("type=\"module\" crossorigin src=\"/assets/index-"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
}

TEST(PackagedPage, ContextHoldsTheWindowIdentityIconsAndGrants) {
  AppContext ctx = build_app_context(packaged_asset_table());
  EXPECT_EQ(ctx.product_name, "Velmora");
  EXPECT_EQ(ctx.version.major, 1u);
  EXPECT_EQ(ctx.version.minor, 2u);
  EXPECT_EQ(ctx.version.patch, 0u);
  EXPECT_EQ(ctx.identifier.size(), 21u);
  EXPECT_EQ(ctx.package.description, "Velmora Post-Quantum Desktop Client (macOS, Windows, Linux)");
  EXPECT_EQ(ctx.package.package_name, "velmora-desktop");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowOptions& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Velmora · Quantum-Safe Endpoint");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1240, 820));
  EXPECT_EQ(w.min_size, (std::optional<std::pair<int, int>>{{960, 640}}));
  EXPECT_FALSE(w.max_size);
  // build_app_context sets none of these flags, nor a maximum size or a content policy, so these
  // checks pin the defaults of WindowOptions and AppContext.
  EXPECT_TRUE(w.resizable && w.visible && w.focused && w.decorations && !w.incognito);
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  // 32 × 32 × 4 = 4096 bytes, so the decoded icon has four channels whether or not the embedded
  // PNG carried alpha.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.granted_builtins.at("main"), (std::set<std::string>{"event.listen", "event.unlisten"}));
  EXPECT_FALSE(ctx.content_security_policy);
  // An empty span fails the signature check before GDK is used.
  EXPECT_FALSE(decode_png(std::span<const unsigned char>()).has_value());
}

}  // namespace
}  // namespace velmora
