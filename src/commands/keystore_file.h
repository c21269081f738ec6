#pragma once
// The secure store's file on disk: reading it with every failure named, writing it atomically,
// the lock file that serialises read-modify-write cycles, set-aside copies of damaged files and
// the temporary files of interrupted writes. Values here are the texts as stored (sealed).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "util/result.h"

namespace velmora {

// What tells one version of the file from another without reading it.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file now; fails only when it cannot be looked at (not for a missing file).
Result<FileIdentity> store_file_identity(const std::filesystem::path& path);

struct StoreFile {
  enum Kind { Missing, Malformed, Parsed } kind = Missing;
  std::map<std::string, std::string> entries;  // as written in the file
  FileIdentity identity;
};

// Reads and parses the file. A missing file is `Missing`, one that is not one flat JSON object of
// texts is `Malformed`; a file that exists but cannot be read now (a folder, permission denied,
// an I/O error) is an error naming the cause.
Result<StoreFile> read_store_file(const std::filesystem::path& path);

// Replaces the file with `text`: a temporary file beside it, flushed, renamed over it, and the
// folder flushed. After a failure no temporary file of the store is left behind.
Status write_store_file(const std::filesystem::path& path, const std::string& text);

// Keeps the present file as `<name>.broken-<UTC time>` (the file itself stays in place until the
// next write replaces it).
Status keep_store_file_aside(const std::filesystem::path& path);

// Removes the temporary files that interrupted writes left in the store's folder.
void remove_store_temporaries(const std::filesystem::path& path);
// Removes every set-aside copy of the store.
void remove_store_copies_aside(const std::filesystem::path& path);

// An exclusive lock on the lock file beside the store, held while it lives; waits a bounded time
// for another holder.
class StoreFileLock {
 public:
  static Result<StoreFileLock> take(const std::filesystem::path& path);
  StoreFileLock(StoreFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreFileLock& operator=(StoreFileLock&&) = delete;
  ~StoreFileLock();

 private:
  explicit StoreFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Tests: runs right before the finished temporary file replaces the store.
void store_file_set_before_rename_hook(std::function<void()> hook);

}  // namespace velmora
