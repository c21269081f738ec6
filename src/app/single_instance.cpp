/*
 * Takes an exclusive, non-blocking flock on a lock file in each per-user folder and keeps the
 * descriptors in InstanceLock. The locks are released when InstanceLock closes those descriptors,
 * on destruction or when assigned over.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shell/shell.h"

namespace velmora {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Closing the held descriptors releases the old locks. `other` is cleared so its destructor
    // closes nothing a second time.
    for (int fd : fds_) ::close(fd);
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  for (int fd : fds_) ::close(fd);
}

Result<InstanceLock> claim_single_instance(const AppContext& context,
                                           const std::function<const char*(const char*)>& env) {
  InstanceLock held;
  const std::pair<const char*, const char*> places[] = {{"XDG_CONFIG_HOME", ".config"},
                                                        {"XDG_DATA_HOME", ".local/share"}};
  for (const auto& [var, home_default] : places) {
    auto folder = user_folder(context.identifier, var, home_default, env);
    if (!folder) continue;
    std::error_code ec;
    std::filesystem::create_directories(folder.value(), ec);
    const auto file = folder.value() / kInstanceLockName;
    // Close-on-exec: a child process (the URL handler) must not keep the lock after the end.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) continue;
    int rc;
    // flock is retried only when a signal interrupted it.
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      // EWOULDBLOCK means another open file holds the lock, so start-up is refused; any other
      // error only skips this folder.
      if (err == EWOULDBLOCK) {
        return Error{"Velmora is already running for this user (folder " + folder.value().string() +
                     "); use its window. This start ends."};
      }
      continue;  // a file system without locks: not claimed
    }
    held.fds_.push_back(fd);
  }
  return held;
}

}  // namespace velmora
