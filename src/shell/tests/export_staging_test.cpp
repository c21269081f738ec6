#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/export_staging.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velmora-staging-" + std::to_string(::getpid()));
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& file, std::string_view text) { std::ofstream(file) << text; }

// What an export killed mid-way leaves: its staging folder with the decrypted part, and the empty
// file reserved under the final name.
fs::path killed_export(const fs::path& dir, std::string_view reserved_name) {
  auto staging = ExportStaging::create(dir);
  EXPECT_TRUE(staging) << staging.error();
  write(dir / reserved_name, "");
  EXPECT_TRUE(staging.value().note_reserved(dir / reserved_name));
  write(staging.value().part(), "decrypted plaintext");
  fs::path folder = staging.value().folder();
  // Copied aside and put back after the staging object is gone: a dead process leaves it so.
  fs::path aside = dir.parent_path() / (dir.filename().string() + "-aside");
  fs::remove_all(aside);
  fs::copy(folder, aside, fs::copy_options::recursive);
  staging.value().remove();
  fs::rename(aside, folder);
  return folder;
}

TEST(ExportStaging, SweepsWhatAKilledExportLeftAndNothingElse) {
  TempDir tmp;
  const fs::path& dir = tmp.path;
  fs::path dead = killed_export(dir, "report.pdf");
  fs::path dead_written = killed_export(dir, "notes.txt");
  write(dir / "notes.txt", "the user's own file now");  // no longer empty: kept
  auto live = ExportStaging::create(dir);
  ASSERT_TRUE(live);
  write(dir / "live.bin", "");
  ASSERT_TRUE(live.value().note_reserved(dir / "live.bin"));
  // Look-alikes of the user's that are not staging folders.
  fs::create_directories(dir / ".velmora-export-toolongname");
  fs::create_directories(dir / "velmora-export-abcdef");
  write(dir / ".velmora-export-ABCDEF", "a file, not a folder");
  write(dir / "empty.txt", "");

  EXPECT_EQ(sweep_stale_exports(dir), 2);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_written));
  EXPECT_FALSE(fs::exists(dir / "report.pdf"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(live.value().part().parent_path()));
  EXPECT_TRUE(fs::exists(dir / "live.bin"));
  for (auto kept : {".velmora-export-toolongname", "velmora-export-abcdef", ".velmora-export-ABCDEF", "empty.txt"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_EQ(sweep_stale_exports(tmp.path / "missing"), 0);
}

TEST(ExportStaging, NamesAFullFolderAsOutOfSpace) {
  TempDir tmp;
  EXPECT_EQ(download_failure_text("Load request cancelled", tmp.path, UINT64_MAX),
            tmp.path.string() + ": No space left on device");
  EXPECT_EQ(download_failure_text("Load request cancelled", tmp.path, 1), "Load request cancelled");
  EXPECT_EQ(download_failure_text("", tmp.path / "missing", UINT64_MAX), "Download failed");
}

}  // namespace
}  // namespace velmora
