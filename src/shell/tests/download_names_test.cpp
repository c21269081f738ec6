/*
 * Tests download naming: safe_download_name turns a page's suggested name into one plain file name
 * within kMaxDownloadNameBytes, numbered_name adds a counter before the last extension,
 * download_dir_from reads the user-dirs text, and reserve_download_file creates a new private file
 * without touching existing names or following links.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/download_names.h"

namespace velmora {
namespace {

TEST(DownloadNames, MakesPlainSafeNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\me\\plan.txt", "plan.txt"},
      {"a\x01" "b\x7f" "c.txt", "abc.txt"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoicefdp.exe"},         // right-to-left override
      {"\xE2\x81\xA6" "x\xE2\x81\xA9" ".txt", "x.txt"},             // isolates
      {"na\xC2\x85me.txt", "name.txt"},                             // C1 control
      {"bad\xFF\xC3" ".txt", "bad.txt"},                            // invalid UTF-8
      {"caf\xC3\xA9 \xE6\x96\x87.txt", "caf\xC3\xA9 \xE6\x96\x87.txt"},
      {"what?<x>:y|\"z\"*.txt", "what__x__y__z__.txt"},
      {"trailing. . .", "trailing"},
      {"...hidden", "hidden"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"lpt9.log", "_lpt9.log"},
      {"COM10.txt", "COM10.txt"},
      {"", "download"},
      {"/", "download"},
      {". .", "download"},
      {"\xE2\x80\x8F", "download"},
  };
  // Only the last part after "/" or "\\" is kept; control, bidi and invalid bytes are dropped;
  // <>:"|?* become "_"; leading dots and trailing dots and spaces go. CON, LPT9 and the like get
  // "_" even with an extension, COM10 does not, and an empty result becomes "download".
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.in), c.out) << c.in;
}

TEST(DownloadNames, CapsTheLengthKeepingTheExtensionAndWholeCharacters) {
  std::string stem;
  // The stem alone is 300 bytes of two-byte characters, so an odd number of stem bytes left after
  // trimming would mean a character was cut.
  for (int i = 0; i < 150; ++i) stem += "\xC3\xA9";  // 300 bytes of two-byte characters
  std::string name = safe_download_name(stem + ".pdf");
  EXPECT_LE(name.size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(name.ends_with(".pdf"));
  EXPECT_EQ((name.size() - 4) % 2, 0u) << "a character was split";
  // The counter must still fit under the cap with the extension kept, so the stem is shortened
  // further to make room for " (12)".
  std::string numbered = numbered_name(name, 12);
  EXPECT_LE(numbered.size(), kMaxDownloadNameBytes);
  EXPECT_TRUE(numbered.ends_with(" (12).pdf"));
}

TEST(DownloadNames, NumbersCandidates) {
  // Counter 0 leaves the name as is; only the last extension moves after the counter, and a name
  // without one gets it at the end.
  EXPECT_EQ(numbered_name("a.txt", 0), "a.txt");
  EXPECT_EQ(numbered_name("a.txt", 2), "a (2).txt");
  EXPECT_EQ(numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_name("README", 3), "README (3)");
}

TEST(DownloadNames, ReadsTheXdgDownloadFolder) {
  std::filesystem::path home = "/home/u";
  // Only XDG_DOWNLOAD_DIR is read: $HOME is expanded and an absolute path is taken as is, while a
  // relative path, a bare $HOME/ or another key falls back to Downloads in home; an empty home
  // gives an empty path.
  EXPECT_EQ(download_dir_from("", home), home / "Downloads");
  EXPECT_EQ(download_dir_from("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Scaricati\"\n", home), home / "Scaricati");
  EXPECT_EQ(download_dir_from("XDG_DOWNLOAD_DIR=\"/data/dl\"", home), std::filesystem::path("/data/dl"));
  EXPECT_EQ(download_dir_from("XDG_DOWNLOAD_DIR=\"relative\"", home), home / "Downloads");
  EXPECT_EQ(download_dir_from("XDG_DOWNLOAD_DIR=\"$HOME/\"", home), home / "Downloads");
  EXPECT_EQ(download_dir_from("XDG_DESKTOP_DIR=\"$HOME/Desk\"", home), home / "Downloads");
  EXPECT_TRUE(download_dir_from("", "").empty());
}

TEST(DownloadNames, ReservesANewPrivateFileNeverAnExistingOne) {
  // Any leftover from an earlier run with the same id is removed first, so the numbering below
  // starts clean.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-dl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "doc.txt") << "keep me"; }
  // doc.txt exists, so the first reservation gets "(1)"; that file now exists too, so the second
  // gets "(2)".
  auto first = reserve_download_file(dir, "doc.txt");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value().filename(), "doc (1).txt");
  auto second = reserve_download_file(dir, "doc.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().filename(), "doc (2).txt");
  struct stat st {};
  ASSERT_EQ(::stat(first.value().c_str(), &st), 0);
  // The reserved file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream kept(dir / "doc.txt");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  // A dangling link in the way is never followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.txt");
  auto beside = reserve_download_file(dir, "link.txt");
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside.value().filename(), "link (1).txt");
  // The link's name counts as taken and its target is never created, so the dangling link was not
  // followed.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  // Reserving in a missing folder fails.
  EXPECT_FALSE(reserve_download_file(dir / "missing", "x.txt"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora
