#include "SharedMemory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Process.h"
#include "SharedNames.h"

// Every holder keeps a shared flock on the segment's descriptor; the system
// drops it when the holder dies. Creating, opening and the last close run
// under an exclusive flock on a companion guard object "<name>.lk", so that
// an opener never meets a segment that is half made or about to go.

namespace ts {
namespace {

constexpr uint32_t kMagic = 0x4D485354;  // "TSHM"
constexpr size_t kControl = 64;

struct Control {
  uint32_t magic;
  std::atomic<uint32_t> ready;
  uint64_t size;
  uint8_t spare[48];
};
static_assert(sizeof(Control) == kControl);

// Exclusive hold of "<name>.lk" for the time of one create, open or close.
class Guard {
 public:
  explicit Guard(const std::string& shmName) : name_(shmName + ".lk") {
    for (;;) {
      fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
      if (fd_ < 0) return;
      fchmod(fd_, 0660);  // past the umask, for the other accounts of the group
      if (FlockRetry(fd_, LOCK_EX) != 0) {
        close(fd_);
        fd_ = -1;
        return;
      }
      struct stat st {};
      if (fstat(fd_, &st) == 0 && st.st_nlink > 0) return;
      close(fd_);  // removed by its last user meanwhile: take the new one
    }
  }
  ~Guard() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Removes the guard object; waiters see it gone and take a new one.
  void Remove() { shm_unlink(name_.c_str()); }

 private:
  std::string name_;
  int fd_ = -1;
};

// Allocates every block of the file's first `size` bytes: 0, or the error
// (ENOSPC when the file system is full).
int Allocate(int fd, size_t size) {
  int r;
  do {
    r = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (r == EINTR);
  return r;
}

bool SameFile(int a, int b) {
  struct stat sa {}, sb {};
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Control* ControlOf(const void* data) {
  return reinterpret_cast<Control*>(static_cast<char*>(const_cast<void*>(data)) - kControl);
}

}  // namespace

std::string ShmName(std::string_view name) {
  std::string out = "/";
  if (const char* prefix = std::getenv("TESMORA_SHM_PREFIX")) out += prefix;
  out += name;
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] == '\\' || out[i] == '/') out[i] = '.';
  }
  return out;
}

std::unique_ptr<SharedMemory> SharedMemory::Create(std::string_view name, size_t size, const Init& init,
                                                   bool* created, ShmError* error, int* sysError) {
  return Attach(name, size, &init, created, error, sysError);
}

std::unique_ptr<SharedMemory> SharedMemory::CreateDurable(std::string_view name, const std::string& path, size_t size,
                                                          const Init& init, const Recover& recover, bool* created,
                                                          bool* recovered, ShmError* error, int* sysError) {
  return Attach(name, size, &init, created, error, sysError, &path, &recover, recovered);
}

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view name, ShmError* error, int* sysError) {
  return Attach(name, 0, nullptr, nullptr, error, sysError);
}

std::unique_ptr<SharedMemory> SharedMemory::Attach(std::string_view name, size_t size, const Init* init,
                                                   bool* created, ShmError* error, int* sysError,
                                                   const std::string* path, const Recover* recover, bool* recovered) {
  ShmError dummyError;
  int dummySys;
  if (!error) error = &dummyError;
  if (!sysError) sysError = &dummySys;
  *error = ShmError::kNone;
  *sysError = 0;
  if (created) *created = false;
  if (recovered) *recovered = false;
  const bool create = init != nullptr;
  const bool durable = path != nullptr;

  std::unique_ptr<SharedMemory> shm(new SharedMemory);
  shm->durable_ = durable;
  // The object itself goes only when it is not a durable file.
  auto unlinkObject = [&] {
    if (!durable) shm_unlink(shm->name_.c_str());
  };
  // Failures undo by hand: the destructor would take the guard we hold.
  auto fail = [&](ShmError e, int sys) {
    if (shm->base_) munmap(shm->base_, shm->mapped_);
    if (shm->fd_ >= 0) close(shm->fd_);
    shm->base_ = nullptr;
    shm->fd_ = -1;
    *error = e;
    *sysError = sys;
    return std::unique_ptr<SharedMemory>();
  };

  shm->name_ = ShmName(name);
  shm->owner_ = CurrentProcessId();
  JoinSharedNames(name);
  Guard guard(shm->name_);
  if (!guard.ok()) return fail(ShmError::kOpen, errno);

  int fd = durable ? open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660)
                   : shm_open(shm->name_.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC, 0660);
  if (fd < 0) {
    int e = errno;
    if (!create && e == ENOENT) {
      guard.Remove();
      return fail(ShmError::kNotFound, e);
    }
    return fail(ShmError::kOpen, e);
  }
  shm->fd_ = fd;

  if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: it is new, or every holder died.
    if (!create) {
      unlinkObject();
      guard.Remove();
      return fail(ShmError::kNotFound, ENOENT);
    }
    struct stat old {};
    const size_t total = kControl + size;
    if (durable && fstat(fd, &old) == 0 && static_cast<size_t>(old.st_size) == total) {
      // Left by earlier holders: kept when whole and accepted. Its blocks
      // are allocated first (an older file may have holes): a write into a
      // hole on a full file system would kill the writer.
      if (int e = Allocate(fd, total)) return fail(ShmError::kSpace, e);
      void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) return fail(ShmError::kMap, errno);
      shm->base_ = base;
      shm->mapped_ = total;
      shm->data_ = static_cast<char*>(base) + kControl;
      shm->size_ = size;
      Control* ctl = static_cast<Control*>(base);
      bool kept = false;
      if (ctl->magic == kMagic && ctl->size == size && ctl->ready.load(std::memory_order_acquire) == 1) {
        try {
          kept = *recover && (*recover)(shm->data_, size);
        } catch (...) {
          kept = false;
        }
      }
      if (kept) {
        FlockRetry(fd, LOCK_SH);
        if (recovered) *recovered = true;
        return shm;
      }
      ctl->ready.store(0, std::memory_order_release);
      munmap(base, total);
      shm->base_ = nullptr;
      shm->data_ = nullptr;
    } else if (durable && *recover && static_cast<size_t>(old.st_size) > kControl) {
      // Whole but of another size: the recoverer reads it (in a private copy)
      // before it is made anew.
      const size_t have = static_cast<size_t>(old.st_size);
      void* base = mmap(nullptr, have, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
      if (base != MAP_FAILED) {
        const Control* ctl = static_cast<const Control*>(base);
        if (ctl->magic == kMagic && ctl->size == have - kControl && ctl->ready.load(std::memory_order_acquire) == 1) {
          try {
            (*recover)(static_cast<char*>(base) + kControl, have - kControl);
          } catch (...) {
          }
        }
        munmap(base, have);
      }
    }
    if (durable) {
      if (ftruncate(fd, 0) != 0) return fail(ShmError::kOpen, errno);  // afresh: zero-filled below
    } else if (fstat(fd, &old) == 0 && old.st_size != 0) {
      // Left by holders that died. A fresh object, so that views still
      // peeked at the old one stay valid.
      shm_unlink(shm->name_.c_str());
      close(fd);
      shm->fd_ = fd = shm_open(shm->name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
      if (fd < 0) return fail(ShmError::kOpen, errno);
      FlockRetry(fd, LOCK_EX | LOCK_NB);
    }
    fchmod(fd, 0660);
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
      int e = errno;
      unlinkObject();
      return fail(ShmError::kOpen, e);
    }
    // Every block is allocated now: a hole filled later on a full file
    // system would end the writing process with SIGBUS.
    if (int e = Allocate(fd, total)) {
      // No file is left that looks whole: the next attempt sizes it again.
      [[maybe_unused]] const int dropped = durable ? ftruncate(fd, 0) : 0;
      unlinkObject();
      return fail(ShmError::kSpace, e);
    }
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
      int e = errno;
      unlinkObject();
      return fail(ShmError::kMap, e);
    }
    shm->base_ = base;
    shm->mapped_ = total;
    shm->data_ = static_cast<char*>(base) + kControl;
    shm->size_ = size;
    Control* ctl = static_cast<Control*>(base);
    ctl->magic = kMagic;
    ctl->size = size;
    try {
      if (*init) (*init)(shm->data_, size);
    } catch (...) {
      unlinkObject();
      return fail(ShmError::kInit, 0);
    }
    ctl->ready.store(1, std::memory_order_release);
    FlockRetry(fd, LOCK_SH);  // nobody else converts while we hold the guard
    if (created) *created = true;
    return shm;
  }

  if (FlockRetry(fd, LOCK_SH) != 0) return fail(ShmError::kOpen, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(ShmError::kOpen, errno);
  if (static_cast<size_t>(st.st_size) < kControl) return fail(ShmError::kInit, EINVAL);
  size_t total = static_cast<size_t>(st.st_size);
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail(ShmError::kMap, errno);
  shm->base_ = base;
  shm->mapped_ = total;
  Control* ctl = static_cast<Control*>(base);
  if (ctl->magic != kMagic || ctl->ready.load(std::memory_order_acquire) != 1 ||
      ctl->size + kControl > total) {
    return fail(ShmError::kInit, EINVAL);
  }
  shm->data_ = static_cast<char*>(base) + kControl;
  shm->size_ = static_cast<size_t>(ctl->size);
  return shm;
}

SharedMemory::~SharedMemory() {
  if (base_) munmap(base_, mapped_);
  if (fd_ < 0) return;
  if (owner_ == CurrentProcessId() && !durable_) {
    Guard guard(name_);
    if (guard.ok()) {
      // The name may be another segment's by now: the installation's last
      // process removed ours, and a new one made it again.
      const int named = shm_open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
      if (named < 0) {
        if (errno == ENOENT) guard.Remove();
      } else {
        if (SameFile(named, fd_) && FlockRetry(fd_, LOCK_EX | LOCK_NB) == 0) {
          shm_unlink(name_.c_str());
          guard.Remove();
        }
        close(named);
      }
    }
  }
  close(fd_);  // an inherited descriptor keeps the parent's hold
}

void* SharedMemory::Keep(std::unique_ptr<SharedMemory> shm) {
  if (!shm) return nullptr;
  void* data = shm->data_;
  shm->base_ = nullptr;  // neither unmapped nor closed: the system drops both at the end
  shm->fd_ = -1;
  return data;
}

const void* SharedMemory::Peek(std::string_view name, size_t* size, const std::string* path) {
  std::string shmName = ShmName(name);
  JoinSharedNames(name);
  Guard guard(shmName);
  if (!guard.ok()) return nullptr;
  int fd = path ? open(path->c_str(), O_RDONLY | O_CLOEXEC) : shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ENOENT && !path) guard.Remove();
    return nullptr;
  }
  const void* data = nullptr;
  struct stat st {};
  if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
    if (!path) {
      shm_unlink(shmName.c_str());  // every holder died: it is gone
      guard.Remove();
    }
  } else if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kControl) {
    size_t total = static_cast<size_t>(st.st_size);
    void* base = mmap(nullptr, total, PROT_READ, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
      const Control* ctl = static_cast<const Control*>(base);
      if (ctl->magic == kMagic && ctl->ready.load(std::memory_order_acquire) == 1 &&
          ctl->size + kControl == total) {
        data = static_cast<char*>(base) + kControl;
        if (size) *size = static_cast<size_t>(ctl->size);
      } else {
        munmap(base, total);
      }
    }
  }
  close(fd);
  return data;
}

void SharedMemory::Unpeek(const void* data) {
  if (!data) return;
  Control* ctl = ControlOf(data);
  munmap(ctl, kControl + static_cast<size_t>(ctl->size));
}

}  // namespace ts

namespace ts {

int SharedMemory::RemoveOrphans(std::string_view namePrefix) {
  const std::string first = ShmName(namePrefix).substr(1);
  JoinSharedNames(namePrefix);
  // The segments, and the guards found without theirs (their holder ended
  // while another process looked, or died).
  std::vector<std::string> names, guards;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* e = readdir(dir)) {
      std::string_view n = e->d_name;
      if (n.substr(0, first.size()) != first) continue;
      if (n.size() > 3 && n.substr(n.size() - 3) == ".lk") guards.emplace_back(n.substr(0, n.size() - 3));
      else names.emplace_back(n);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (std::string& g : guards)
    if (!std::binary_search(names.begin(), names.end(), g)) names.push_back(std::move(g));
  int removed = 0;
  for (const std::string& n : names) {
    std::string shmName = "/" + n;
    Guard guard(shmName);
    if (!guard.ok()) continue;
    int fd = shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
      // Gone meanwhile, or long ago: its guard goes too. Nobody is making
      // it while the guard is held here.
      if (errno == ENOENT) guard.Remove();
      continue;
    }
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
      shm_unlink(shmName.c_str());
      guard.Remove();
      ++removed;
    }
    close(fd);
  }
  return removed;
}

}  // namespace ts
