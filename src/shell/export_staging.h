#pragma once
// The private staging folder of one export, and the start-up sweep of those that a program that
// ended mid-way (killed, crashed, out of power) left behind with the decrypted part inside.
//
// A staging folder is "<download folder>/.velmora-export-XXXXXX" (mode 0700). It holds "owner",
// locked for as long as the export runs and naming the empty file that the export reserved under
// its final name, and "part", the file being written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velmora {

inline constexpr std::string_view kStagingPrefix = ".velmora-export-";

class ExportStaging {
 public:
  // Makes a new staging folder in `dir` and locks it.
  static Result<ExportStaging> create(const std::filesystem::path& dir);
  ExportStaging(ExportStaging&& other) noexcept;
  ExportStaging& operator=(ExportStaging&& other) noexcept;
  ExportStaging(const ExportStaging&) = delete;
  ExportStaging& operator=(const ExportStaging&) = delete;
  ~ExportStaging();

  // Records the reserved final file, so that a sweep can remove it while it is still empty.
  Status note_reserved(const std::filesystem::path& reserved);
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path part() const { return folder_ / "part"; }
  // Removes the folder and all it holds, and drops the lock.
  void remove();

 private:
  ExportStaging(std::filesystem::path folder, int lock_fd) : folder_(std::move(folder)), lock_fd_(lock_fd) {}
  std::filesystem::path folder_;
  int lock_fd_ = -1;
};

// Removes, in `dir`, every staging folder of this user that no running export holds, and the
// reserved file it names when that is still an empty regular file of this user. Nothing else is
// touched. Returns how many folders went.
int sweep_stale_exports(const std::filesystem::path& dir);

// Why a download failed, in the words of the system: when the folder has less room left than
// the part still to come (`remaining`, when known; else no room at all), the out-of-space error
// of `dir`; otherwise the web view's own text.
std::string download_failure_text(std::string_view web_text, const std::filesystem::path& dir,
                                  std::optional<std::uint64_t> remaining);

}  // namespace velmora
