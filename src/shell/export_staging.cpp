/*
 * Makes a private staging folder for each export and removes it again, and at start-up sweeps away
 * the folders a dead export left behind. The owner file's flock tells a live export from a
 * leftover: create takes the lock, remove drops it by closing the descriptor, and the sweep tests
 * it without waiting. note_reserved writes the reserved file's name into owner, so the sweep can
 * delete that file while it is still empty. download_failure_text stands apart: it chooses between
 * the out-of-space error and the web view's text.
 */
#include "shell/export_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora {

namespace fs = std::filesystem;

namespace {

bool staging_name(std::string_view name) {
  // Accepts only the prefix followed by exactly six ASCII letters or digits, the shape create's
  // "XXXXXX" is filled to; a name with five characters, or with a dash among the six, is skipped.
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + 6) return false;
  for (char c : name.substr(kStagingPrefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The reserved file's name that a staging folder's "owner" records; empty when unusable.
std::string recorded_name(const fs::path& owner) {
  std::ifstream in(owner);
  std::stringstream text;
  text << in.rdbuf();
  std::string name = text.str();
  // An owner that was never noted is empty. The name is joined to the download folder, so any
  // slash, NUL, "." or ".." is refused to keep it a plain entry there.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
  return name;
}

// Removes `file` only when it is an empty regular file of this user.
void remove_if_empty_own(const fs::path& file) {
  struct stat st {};
  // lstat does not follow a link, so a link is left alone; a file that already has content is
  // kept.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_uid != ::getuid()) return;
  ::unlink(file.c_str());
}

}  // namespace

Result<ExportStaging> ExportStaging::create(const fs::path& dir) {
  std::string pattern = (dir / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return Error{dir.string() + ": " + std::strerror(errno)};
  fs::path folder = pattern;
  fs::path owner = folder / "owner";
  // O_EXCL and O_NOFOLLOW create the file fresh in the new folder. The descriptor stays open as
  // long as the object lives, and so does the lock.
  int fd = ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Built before close, which could change errno.
    std::string why = owner.string() + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // The half-made folder goes at once, so no unlocked folder is left waiting for a sweep.
    fs::remove_all(folder, ec);
    return Error{why};
  }
  return ExportStaging(std::move(folder), fd);
}

ExportStaging::ExportStaging(ExportStaging&& other) noexcept : folder_(std::move(other.folder_)), lock_fd_(other.lock_fd_) {
  // An emptied source makes its own remove, and so its destructor, do nothing.
  other.folder_.clear();
  other.lock_fd_ = -1;
}

ExportStaging& ExportStaging::operator=(ExportStaging&& other) noexcept {
  if (this != &other) {
    // This object's own folder and lock go before it takes over the other's.
    remove();
    folder_ = std::move(other.folder_);
    lock_fd_ = other.lock_fd_;
    other.folder_.clear();
    other.lock_fd_ = -1;
  }
  return *this;
}

ExportStaging::~ExportStaging() { remove(); }

Status ExportStaging::note_reserved(const fs::path& reserved) {
  std::string name = reserved.filename().string();
  // Truncating and then writing at offset 0 replaces any earlier name; a short write counts as
  // failure.
  if (::ftruncate(lock_fd_, 0) != 0 || ::pwrite(lock_fd_, name.data(), name.size(), 0) != static_cast<ssize_t>(name.size())) {
    return Error{(folder_ / "owner").string() + ": " + std::strerror(errno)};
  }
  return ok_status();
}

void ExportStaging::remove() {
  if (!folder_.empty()) {
    std::error_code ec;
    // The folder goes while the lock is still held, so a sweep running meanwhile sees it held and
    // skips it.
    fs::remove_all(folder_, ec);
    folder_.clear();
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

int sweep_stale_exports(const fs::path& dir) {
  int swept = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (!staging_name(folder.filename().string())) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    const fs::path owner = folder / "owner";
    int fd = ::open(owner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // A running export holds the lock: its folder is not stale.
      bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (!held) {
        std::string name = recorded_name(owner);
        // The reserved file goes first, while the owner that names it can still be read.
        if (!name.empty()) remove_if_empty_own(dir / name);
      }
      ::close(fd);
      if (held) continue;
    }
    // A folder with no owner that can be opened (one ended between mkdtemp and open) is removed as
    // well.
    std::error_code gone;
    fs::remove_all(folder, gone);
    if (!gone) ++swept;
  }
  return swept;
}

std::string download_failure_text(std::string_view web_text, const fs::path& dir, std::optional<std::uint64_t> remaining) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    // Blocks free to ordinary users times fragment size: 1000 × 4096 = 4,096,000 bytes, which is
    // less than a remaining 5,000,000, so the ENOSPC text is returned.
    std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (remaining ? room < *remaining : room == 0) return dir.string() + ": " + std::strerror(ENOSPC);
  }
  return web_text.empty() ? std::string("Download failed") : std::string(web_text);
}

}  // namespace velmora
