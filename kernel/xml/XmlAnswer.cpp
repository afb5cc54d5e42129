#include "xml/XmlAnswer.h"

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

XmlAnswer::XmlAnswer(std::string name) : name_(std::move(name)) {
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
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) {
      if (errno != ENOENT) Fail("can't write", errno);
      target_ = full;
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
      // Only a file the caller may write is replaced, as the shell's '>' would.
      if (faccessat(AT_FDCWD, full.c_str(), W_OK, AT_EACCESS) != 0) Fail("can't write", errno);
      target_ = full;
      existed_ = true;
      mode_ = st.st_mode & 07777;
      break;
    }
    stream_ = true;
    // One of this process's own descriptors (/dev/stdout) is written as it
    // stands, at its own offset, between the process's other output.
    const int own = OwnDescriptor(real, base);
    fd_ = own >= 0 ? fcntl(own, F_DUPFD_CLOEXEC, 0) : open(full.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail("can't write", errno);  // a folder behind a descriptor's link: EISDIR
    return;
  }
  // The answer is written unseen in the target's folder; a file system
  // without unnamed files gets a hidden name, removed should the job fail.
  const std::string folder = target_.substr(0, std::max<size_t>(target_.rfind('/'), 1));
  fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  for (int i = 0; fd_ < 0 && i < 100; ++i) {
    named_ = HiddenName(target_);
    fd_ = open(named_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) {
      named_.clear();
      Fail("can't write", errno);
    }
  }
  if (fd_ < 0) {
    named_.clear();
    Fail("can't write", EEXIST);
  }
  if (existed_) fchmod(fd_, mode_);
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
  if (!stream_) {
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
