/*
 * Reads, writes, locks and sets aside the store's file with plain POSIX calls. A read takes its
 * bytes and its identity from one descriptor, so the identity belongs to the same open file that
 * was parsed. A write goes to an mkstemp file beside the store, is flushed and is then renamed
 * over it. StoreFileLock flocks a separate lock file, so renames that replace the store's inode
 * leave the lock alone. Damaged files are linked or copied aside under a timestamped name, and
 * leftovers are found by name in the folder.
 */
#include "commands/keystore_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// mkstemp fills in the six X's that write_store_file appends, so is_temporary accepts exactly this
// prefix plus six characters.
constexpr const char* kTempPrefix = ".vl_keystore.json.";  // mkstemp adds six characters
constexpr const char* kLockName = ".vl_keystore.lock";
constexpr auto kLockWait = std::chrono::seconds(5);

std::function<void()> g_before_rename_hook;

std::string errno_text(int err) { return std::strerror(err); }

std::string read_error(int err) { return "Impossibile leggere l'archivio sicuro: " + errno_text(err); }

// Modification time is kept in nanoseconds, so 2 s and 5 ns give 2000000005. A rename over the
// store brings a new inode, so the identity changes even when size and time match.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{true, st.st_dev, st.st_ino, st.st_size,
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool is_temporary(const fs::path& name) {
  const std::string s = name.filename().string();
  return s.starts_with(kTempPrefix) && s.size() == std::strlen(kTempPrefix) + 6;
}

void remove_matching(const fs::path& folder, const std::function<bool(const fs::path&)>& match) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (match(it->path())) ::unlink(it->path().c_str());
  }
}

void sync_folder(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

void store_file_set_before_rename_hook(std::function<void()> hook) { g_before_rename_hook = std::move(hook); }

Result<FileIdentity> store_file_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileIdentity{};
    return Error{read_error(errno)};
  }
  return identity_of(st);
}

Result<StoreFile> read_store_file(const fs::path& path) {
  StoreFile r;
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; the S_ISREG check then refuses
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return r;
    return Error{read_error(errno)};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error{read_error(err)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{read_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error{read_error(err)};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.identity = identity_of(st);

  // Set first so that each early return below reports Malformed while still carrying the identity.
  r.kind = StoreFile::Malformed;
  // The JSON reader would skip a byte-order mark; the store's file never has one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return r;
  // Bad JSON yields a discarded value instead of an exception; a single non-text value makes the
  // whole file Malformed.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return r;
  std::map<std::string, std::string> entries;
  for (auto& [k, v] : doc.items()) {
    if (!v.is_string()) return r;
    entries[k] = v.get<std::string>();
  }
  r.kind = StoreFile::Parsed;
  r.entries = std::move(entries);
  return r;
}

Status write_store_file(const fs::path& path, const std::string& text) {
  const fs::path folder = path.parent_path();
  std::string tmpl = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
  // The temporary sits beside the store so the rename stays on one file system and replaces the
  // store atomically.
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return Error{errno_text(errno)};
  // Besides this temporary, also clears every other stray temporary of the store.
  auto fail = [&](int err) -> Status {
    ::unlink(tmpl.c_str());
    remove_store_temporaries(path);
    return Error{errno_text(err)};
  };
  if (Status st = write_all(fd, text); !st) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    remove_store_temporaries(path);
    return st;
  }
  // Contents reach disk before the rename, so a crash after the rename does not leave the store's
  // name on unflushed contents.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  if (g_before_rename_hook) g_before_rename_hook();
  if (std::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(folder);
  return ok_status();
}

Status keep_store_file_aside(const fs::path& path) {
  const std::string base = path.string() + ".broken-" + utc_stamp();
  std::string target = base;
  for (int i = 1;; ++i) {
    // A hard link names the same bytes without copying and leaves the store in place. EEXIST means
    // the name is taken, so the loop tries base-1, base-2 and so on.
    if (::link(path.c_str(), target.c_str()) == 0) break;
    if (errno != EEXIST) {
      // No hard links here: copy the bytes instead.
      std::error_code ec;
      // Any other link error falls back to a copy limited to owner read and write; if that target
      // already exists, the next suffix is tried.
      if (!fs::exists(target, ec)) {
        if (!fs::copy_file(path, target, ec)) return Error{ec.message()};
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        break;
      }
    }
    target = base + "-" + std::to_string(i);
  }
  std::fprintf(stderr, "velmora: the secure store could not be read in full; it was kept as %s\n", target.c_str());
  return ok_status();
}

void remove_store_temporaries(const fs::path& path) { remove_matching(path.parent_path(), is_temporary); }

void remove_store_copies_aside(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".broken-";
  remove_matching(path.parent_path(),
                  [&](const fs::path& p) { return p.filename().string().starts_with(prefix); });
}

Result<StoreFileLock> StoreFileLock::take(const fs::path& path) {
  const fs::path file = path.parent_path() / kLockName;
  // O_NOFOLLOW refuses a symbolic link at the lock's name. Nothing here deletes the lock file, so
  // every taker locks the same inode.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{errno_text(errno)};
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  // Non-blocking tries with 10 ms sleeps keep the wait within kLockWait. EINTR retries at once,
  // and any other error fails at once with the same in-use message.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > until) {
      ::close(fd);
      return Error{"L'archivio sicuro è in uso da un altro programma."};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return StoreFileLock(fd);
}

StoreFileLock::~StoreFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora
