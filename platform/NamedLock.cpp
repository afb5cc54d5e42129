#include "NamedLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "SharedMemory.h"
#include "SharedNames.h"

namespace ts {
namespace {

// Held and Note take the lock shared for a moment to look: a lock refused
// only by such a look is asked again a few times, a millisecond apart,
// before it counts as held. False with errno set.
bool TakeExclusive(int fd) {
  for (int tries = 0;; ++tries) {
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK || tries >= 20) return false;
    const struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::unique_ptr<NamedLock> NamedLock::TryHold(std::string_view name, int* sysError, std::string_view note) {
  std::unique_ptr<NamedLock> lock(new NamedLock);
  lock->name_ = ShmName(std::string(name) + ".lock");
  JoinSharedNames(name);
  for (;;) {
    int fd = shm_open(lock->name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
      if (sysError) *sysError = errno;
      return nullptr;
    }
    if (!TakeExclusive(fd)) {
      if (sysError) *sysError = errno;
      close(fd);
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
      fchmod(fd, 0660);
      // The note is a courtesy to others: the lock holds without it.
      const bool noted = ftruncate(fd, 0) == 0 && (note.empty() || pwrite(fd, note.data(), note.size(), 0) > 0);
      (void)noted;
      lock->fd_ = fd;
      if (sysError) *sysError = 0;
      return lock;
    }
    close(fd);  // its holder removed it as we took it: take the new one
  }
}

bool NamedLock::Held(std::string_view name) {
  std::string shmName = ShmName(std::string(name) + ".lock");
  int fd = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

std::string NamedLock::Note(std::string_view name) {
  std::string shmName = ShmName(std::string(name) + ".lock");
  int fd = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string note;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[1024];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n > 0) note.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return note;
}

std::unique_ptr<NamedLock> NamedLock::HoldShared(std::string_view name) {
  std::unique_ptr<NamedLock> lock(new NamedLock);
  lock->name_ = ShmName(std::string(name) + ".lock");
  lock->shared_ = true;
  JoinSharedNames(name);
  for (;;) {
    const int fd = shm_open(lock->name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return nullptr;
    if (FlockRetry(fd, LOCK_SH) != 0) {
      close(fd);
      return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
      fchmod(fd, 0660);
      lock->fd_ = fd;
      return lock;
    }
    close(fd);  // the installation's last process removed it as we took it
  }
}

bool NamedLock::HeldByAny(std::string_view name) {
  const std::string shmName = ShmName(std::string(name) + ".lock");
  const int fd = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool held = !TakeExclusive(fd);
  close(fd);  // lets go of it when it was free
  return held;
}

NamedLock::~NamedLock() {
  if (fd_ < 0) return;
  if (shared_) {
    close(fd_);
    return;
  }
  // Only while the name is still ours: the installation's last process may
  // have removed it, and another process taken the lock anew.
  const int named = shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (named >= 0) {
    struct stat mine {}, now {};
    if (fstat(fd_, &mine) == 0 && fstat(named, &now) == 0 && mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
      shm_unlink(name_.c_str());
    close(named);
  }
  close(fd_);
}

}  // namespace ts
