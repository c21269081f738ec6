/*
 * Checks two Windows build inputs byte by byte from the source tree. The icon file must have a
 * valid header and six 16-byte directory entries, each pointing at a non-overlapping, full-size,
 * 32-bit RGBA PNG that also decodes. The resource script's version block must carry the product
 * name, company and version that build_app_context reports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "app/app_context.h"
#include "app/tests/read_file.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test_files::read_file;

// Little-endian 16-bit read. Each char goes through uint8_t first so a high byte is not
// sign-extended; bytes 0x01 0x02 give 0x0201. The caller must keep `at + 1` inside `b`.
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
// Low half first: bytes 01 00 00 00 give 1.
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
// Big-endian read, the byte order of PNG header fields.
std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// The Windows icon group: six PNG entries, 32-bit RGBA, at the sizes the shell and Explorer pick from.
TEST(WindowsResources, IconFileHoldsSixRgbaPngEntries) {
  const std::string ico = read_file(fs::path(VELMORA_SOURCE_DIR) / "icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0u) << "reserved";
  EXPECT_EQ(le16(ico, 2), 1u) << "type: icon";
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
  ASSERT_EQ(le16(ico, 4), std::size(sizes));
  // A 6-byte header plus 16 bytes per entry: 6 + 16 * 6 = 102, where the first image may start at
  // the earliest.
  const std::size_t table_end = 6 + 16 * std::size(sizes);
  ASSERT_GE(ico.size(), table_end);

  // Images must appear in directory order with rising offsets. After the loop this must equal the
  // file size.
  std::size_t next_free = table_end;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ", " + std::to_string(sizes[i]) + " px");
    const std::size_t e = 6 + 16 * i;
    // 256 % 256 = 0, while every other size is stored unchanged.
    const std::uint32_t size_byte = sizes[i] % 256;  // 0 stands for 256
    EXPECT_EQ(static_cast<std::uint8_t>(ico[e]), size_byte) << "width";
    EXPECT_EQ(static_cast<std::uint8_t>(ico[e + 1]), size_byte) << "height";
    EXPECT_EQ(static_cast<std::uint8_t>(ico[e + 2]), 0u) << "no palette";
    EXPECT_EQ(le16(ico, e + 4), 1u) << "planes";
    EXPECT_EQ(le16(ico, e + 6), 32u) << "bits per pixel";
    // Within an entry, the image's byte length is at +8 and its file offset at +12.
    const std::uint32_t length = le32(ico, e + 8), offset = le32(ico, e + 12);
    ASSERT_GE(offset, next_free) << "entries must not overlap the directory or each other";
    // Widened to 64 bits so that a huge offset plus length cannot wrap around and pass the check.
    ASSERT_LE(std::uint64_t{offset} + length, ico.size()) << "entry runs past the end of the file";
    next_free = offset + length;

    const std::string png = ico.substr(offset, length);
    // 33 bytes cover the 8-byte signature and the whole IHDR chunk (length, type, 13 data bytes,
    // CRC), enough for the reads up to byte 25.
    ASSERT_GE(png.size(), 33u);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "entry stored as PNG";
    ASSERT_EQ(png.substr(12, 4), "IHDR");
    // IHDR data starts at byte 16, after the signature, chunk length and chunk type: width at 16,
    // height at 20, then bit depth and colour type.
    EXPECT_EQ(be32(png, 16), sizes[i]) << "IHDR width";
    EXPECT_EQ(be32(png, 20), sizes[i]) << "IHDR height";
    EXPECT_EQ(static_cast<std::uint8_t>(png[24]), 8u) << "bit depth";
    EXPECT_EQ(static_cast<std::uint8_t>(png[25]), 6u) << "colour type RGBA";

    // The image itself must be whole, not only its header.
    auto img = decode_png({reinterpret_cast<const unsigned char*>(png.data()), png.size()});
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, sizes[i]);
    // Four bytes per pixel: 256 px gives 256 * 256 * 4 = 262144 bytes.
    EXPECT_EQ(img->rgba.size(), std::size_t{sizes[i]} * sizes[i] * 4);
  }
  EXPECT_EQ(next_free, ico.size()) << "nothing after the last entry";
}

// The Windows version block names the same product, maker and version as the program's context.
TEST(WindowsResources, VersionBlockAgreesWithTheProgramsContext) {
  const std::string rc = read_file(fs::path(VELMORA_SOURCE_DIR) / "src/app/windows/velmora.rc");
  // The context built from an empty asset table is the source of the expected names and version.
  const AppContext ctx = build_app_context(AssetTable{});
  // For version 1.2.3 the text form is "1.2.3" and the comma form below is "1,2,3,0".
  const std::string dotted = std::to_string(ctx.version.major) + "." + std::to_string(ctx.version.minor) + "." +
                             std::to_string(ctx.version.patch);
  const std::string commas = std::to_string(ctx.version.major) + "," + std::to_string(ctx.version.minor) + "," +
                             std::to_string(ctx.version.patch) + ",0";
  auto value = [&](const std::string& name) {
    std::smatch m;
    // Captures the quoted text after `VALUE "<name>",`. A name with no such line yields
    // "<missing>", so the failure message shows that rather than an empty string.
    return std::regex_search(rc, m, std::regex("VALUE \"" + name + "\", \"([^\"]*)\"")) ? m[1].str() : "<missing>";
  };
  EXPECT_EQ(value("ProductName"), ctx.product_name);
  EXPECT_EQ(value("FileDescription"), ctx.product_name);
  EXPECT_EQ(value("CompanyName"), ctx.company_name);
  EXPECT_EQ(value("FileVersion"), dotted);
  EXPECT_EQ(value("ProductVersion"), dotted);
  // The fixed-format FILEVERSION and PRODUCTVERSION statements take four comma-separated numbers,
  // the fourth being 0 here.
  EXPECT_NE(rc.find("FILEVERSION " + commas), std::string::npos);
  EXPECT_NE(rc.find("PRODUCTVERSION " + commas), std::string::npos);
}

}  // namespace
}  // namespace velmora
