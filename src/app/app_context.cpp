/*
 * Builds the program's fixed application context and decodes embedded PNG images into RGBA rows.
 * build_app_context fills the identity, version, the one main window, icon paths and event grants
 * from constants, and keeps the asset table it is given. It decodes the embedded 32 x 32 icon
 * through decode_png, which uses a GdkPixbuf loader and returns nothing on any failure.
 */
#include "app/app_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "app/generated_assets.h"

namespace velmora {

AssetTable packaged_asset_table() { return AssetTable{generated::asset_entries(), generated::script_hashes()}; }

std::optional<Image> decode_png(std::span<const unsigned char> png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Data shorter than the signature, or not starting with it, is refused before any loader is
  // created.
  if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
    return std::nullopt;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Image> out;
  // Only 8-bit samples are accepted, because the copy below takes four bytes per pixel. An image
  // without alpha gets an opaque alpha channel added; one that has alpha is referenced instead, so
  // both branches release `rgba` exactly once.
  if (pix && gdk_pixbuf_get_bits_per_sample(pix) == 8) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pix) ? GDK_PIXBUF(g_object_ref(pix)) : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
    Image img;
    img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
    img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    img.rgba.reserve(std::size_t{img.width} * img.height * 4);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      // Rows are copied one at a time because the rowstride can exceed width × 4. For width 32,
      // each row gives 128 bytes, for 32 × 32 × 4 = 4096 in all.
      const guint8* row = px + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      img.rgba.insert(img.rgba.end(), row, row + std::size_t{img.width} * 4);
    }
    g_object_unref(rgba);
    out = std::move(img);
  }
  // The pixbuf taken from the loader belongs to the loader, so releasing the loader here, after
  // the copy, frees it on every path.
  g_object_unref(loader);
  return out;
}

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = "Velmora";
  ctx.version = SemVer{1, 2, 0, "", ""};
  ctx.identifier = kAppIdentifier;
  ctx.company_name = "Velmora Labs";
  ctx.package = PackageInfo{"Velmora", ctx.version, "Velmora Post-Quantum Desktop Client (macOS, Windows, Linux)",
                            "velmora-desktop"};

  WindowOptions main;
  main.label = "main";
  main.page = "index.html";
  main.title = kWindowTitle;
  main.width = 1240;
  main.height = 820;
  main.min_size = std::pair{960, 640};
  ctx.windows.push_back(std::move(main));

  ctx.frontend_dist = "../dist";
  ctx.dev_url = "http://127.0.0.1:5173";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.assets = std::move(assets);
  // Left empty when decoding fails, so a bad embedded icon leaves the window without a default
  // icon instead of stopping start-up.
  ctx.default_window_icon = decode_png(generated::icon_32_png());
  // Only the "main" window is granted the event listen and unlisten built-ins.
  ctx.granted_builtins["main"] = {std::string(kEventListen), std::string(kEventUnlisten)};
  return ctx;
}

}  // namespace velmora
