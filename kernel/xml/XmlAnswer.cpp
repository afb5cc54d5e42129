#include "xml/XmlAnswer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "TsError.h"
#include "base/ZelXML.h"

namespace {

// The descriptors the process was handed by whoever started it, as they
// were before the kernel (or anything of the process) opened its own.
// Plain data: filled before the library's other initialisers run.
struct Handed {
  int fd;
  dev_t dev;
  ino_t ino;
};
constexpr int kHandedMax = 256;
Handed gHanded[kHandedMax];
int gHandedCount = 0;

void NoteHanded(int fd) {
  struct stat st {};
  if (gHandedCount < kHandedMax && fstat(fd, &st) == 0) gHanded[gHandedCount++] = {fd, st.st_dev, st.st_ino};
}

__attribute__((constructor(101))) void NoteHandedDescriptors() {
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == 0 && fd != own && fd >= 0 && fd <= INT_MAX) NoteHanded(static_cast<int>(fd));
    }
    closedir(d);
    return;
  }
  for (int fd = 0; fd < 1024; ++fd) NoteHanded(fd);
}

// Whether fd is still the descriptor the process was handed under that number.
bool HandedDescriptor(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  for (int i = 0; i < gHandedCount; ++i)
    if (gHanded[i].fd == fd) return gHanded[i].dev == st.st_dev && gHanded[i].ino == st.st_ino;
  return false;
}

bool InProc(const std::string& path) { return path.rfind("/proc/", 0) == 0; }

// ".NAME." and six random characters, beside the target.
std::string HiddenName(const std::string& target) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937 random{std::random_device{}()};
  const size_t slash = target.rfind('/');
  std::string name = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".";
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name;
}

// The descriptor that "<folder>/<name>" names when the folder is this
// process's (or one of its threads') descriptor folder in /proc; -1 else.
int OwnDescriptor(const std::string& folder, const std::string& name) {
  const std::string self = "/proc/" + std::to_string(getpid());
  const bool own = folder == self + "/fd" ||
                   (folder.rfind(self + "/task/", 0) == 0 && folder.size() > 3 &&
                    folder.compare(folder.size() - 3, 3, "/fd") == 0);
  if (!own || name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(name.c_str());
}

}  // namespace

bool UnhandedDescriptor(const std::string& name) {
  std::string path = name;
  for (int hops = 0; hops <= 40 && !path.empty(); ++hops) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) return false;
    const int own = OwnDescriptor(real, base);
    if (own >= 0) return !HandedDescriptor(own);
    const std::string full = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || InProc(full)) return false;
    char link[PATH_MAX];
    const ssize_t n = readlink(full.c_str(), link, sizeof link - 1);
    if (n < 0) return false;
    link[n] = 0;
    path = link[0] == '/' ? std::string(link) : std::string(real) + "/" + link;
  }
  return false;
}

XmlAnswer::XmlAnswer(std::string name, bool streamOnly, bool secret) : name_(std::move(name)), secret_(secret) {
  if (name_.empty()) Fail("can't write", ENOENT);
  std::string path = name_;
  for (int hops = 0;; ++hops) {
    if (hops > 40) Fail("can't write", ELOOP);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") Fail("can't write", EISDIR);
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) Fail("can't write", errno);
    const std::string full = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
    // One of this process's own descriptors (/dev/stdout, /dev/fd/N) is
    // the caller's only when the process was handed it: any other is one
    // the kernel or the host opened for itself, as unknown to the caller
    // as it is to a shell.
    const int own = OwnDescriptor(real, base);
    if (own >= 0 && !HandedDescriptor(own)) Fail("can't write", EBADF);
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) {
      if (errno != ENOENT) Fail("can't write", errno);
      target_ = full;
      if (streamOnly) return;
      break;
    }
    // A descriptor's link (/dev/stdout, /dev/fd/N) names no file to replace.
    if (S_ISLNK(st.st_mode) && !InProc(full)) {
      char link[PATH_MAX];
      const ssize_t n = readlink(full.c_str(), link, sizeof link - 1);
      if (n < 0) Fail("can't write", errno);
      link[n] = 0;
      path = link[0] == '/' ? std::string(link) : std::string(real) + "/" + link;
      continue;
    }
    if (S_ISDIR(st.st_mode)) Fail("can't write", EISDIR);
    if (S_ISREG(st.st_mode) && !InProc(full)) {
      if (streamOnly) {
        target_ = full;
        return;
      }
      // Only a file the caller may write is replaced, as the shell's '>' would.
      if (faccessat(AT_FDCWD, full.c_str(), W_OK, AT_EACCESS) != 0) Fail("can't write", errno);
      target_ = full;
      existed_ = true;
      mode_ = st.st_mode & 07777;
      uid_ = st.st_uid;
      gid_ = st.st_gid;
      // Every other name of the file is to see the answer too.
      inPlace_ = st.st_nlink > 1;
      break;
    }
    stream_ = true;
    // One of this process's own descriptors is written as it stands, at
    // its own offset, between the process's other output.
    fd_ = own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 0) : open(full.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail("can't write", errno);  // a folder behind a descriptor's link: EISDIR
    // A descriptor the shell opened on a file ("> dump.xml") holds the secrets as a file does.
    struct stat behind {};
    if (secret_ && fstat(fd_, &behind) == 0 && S_ISREG(behind.st_mode)) Narrow(fd_, behind.st_mode & 07777);
    return;
  }
  // The answer is written unseen in the target's folder; a file system
  // without unnamed files gets a hidden name, removed should the job fail.
  const std::string folder = target_.substr(0, std::max<size_t>(target_.rfind('/'), 1));
  fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  for (int i = 0; fd_ < 0 && i < 100; ++i) {
    named_ = HiddenName(target_);
    fd_ = open(named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) {
      named_.clear();
      Fail("can't write", errno);
    }
  }
  if (fd_ < 0) {
    named_.clear();
    Fail("can't write", EEXIST);
  }
  // The unseen file holds the secrets from the first byte on.
  Narrow(fd_, 0600);
  if (!existed_) return;
  // The file that replaces another keeps its owner and group; where they
  // cannot be given to a new file, the answer is written into the old one.
  struct stat made {};
  if (!inPlace_ && fstat(fd_, &made) == 0 && (made.st_uid != uid_ || made.st_gid != gid_) &&
      fchown(fd_, uid_, gid_) != 0)
    inPlace_ = true;
  if (!inPlace_) fchmod(fd_, secret_ ? mode_ & 0600 : mode_);
}

void XmlAnswer::Narrow(int fd, unsigned mode) const {
  if (!secret_) return;
  struct stat st {};
  if (fchmod(fd, mode & 0600) != 0 || fstat(fd, &st) != 0) Fail("can't make its owner's only", errno);
  if ((st.st_mode & 077) != 0) Fail("can't make its owner's only", EPERM);
}

XmlAnswer::~XmlAnswer() {
  if (fd_ >= 0) close(fd_);
  if (!named_.empty()) unlink(named_.c_str());
}

void XmlAnswer::Fail(const char* what, int err) const {
  TsThrow("%s %.900s: %s", what, name_.c_str(), std::strerror(err));
}

void XmlAnswer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("can't write", n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void XmlAnswer::Write(zelxml& doc) {
  if (!doc.SaveTo(fd_)) Fail("can't write", errno ? errno : EIO);
}

void XmlAnswer::Commit() {
  if (fd_ < 0) Fail("can't write", EBADF);
  if (!stream_ && inPlace_) {
    CopyInPlace();
  } else if (!stream_) {
    if (fsync(fd_) != 0 && errno != EINVAL) Fail("can't write", errno);
    const std::string unnamed = "/proc/self/fd/" + std::to_string(fd_);
    for (int i = 0; named_.empty() && i < 100; ++i) {
      const std::string name = HiddenName(target_);
      if (linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) named_ = name;
      else if (errno != EEXIST) Fail("can't write", errno);
    }
    if (named_.empty()) Fail("can't write", EEXIST);
    if (rename(named_.c_str(), target_.c_str()) != 0) Fail("can't replace", errno);
    named_.clear();
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) Fail("can't write", errno);
}

void XmlAnswer::CopyInPlace() {
  const int to = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (to < 0) Fail("can't replace", errno);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{to};
  // Its other names see the secrets too: none of them may show them to others.
  Narrow(to, mode_);
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("can't write", errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(to, buf + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) Fail("can't replace", w < 0 ? errno : EIO);
      done += w;
    }
    at += n;
  }
  if (ftruncate(to, at) != 0 || (fsync(to) != 0 && errno != EINVAL)) Fail("can't replace", errno);
}
