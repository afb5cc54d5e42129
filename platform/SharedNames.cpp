#include "SharedNames.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Process.h"
#include "SharedMemory.h"

namespace ts {
namespace {

constexpr char kUsers[] = "TesmoraDLL_Users";

// How the system's shared objects are named (after the prefix): pools and
// guards, the shared section and the users object, atoms, the program locks.
constexpr std::string_view kStems[] = {"TesmoraDLL_",      "MMPool_",           "GlobalAtom_",
                                       "TesmoraHostMutex", "TesmoraMainThread", "Global.Tesmora"};

// Whether a name (after the prefix, backslashes mapped) is one the system gives.
bool InstallationObject(std::string_view name) {
  for (std::string_view stem : kStems) {
    if (name.substr(0, stem.size()) == stem) return true;
  }
  return false;
}

// Installations this copy of the layer joined. Static storage only, so that
// nothing is left on the heap when the library is unloaded.
struct Joined {
  char prefix[128];
  int fd;
  uint32_t pid;  // a forked child holds its own
};
constexpr int kMaxJoined = 32;
Joined g_joined[kMaxJoined];
int g_count;
bool g_atEnd;   // the end handler is registered
bool g_closed;  // it has run: this copy joins no more
std::mutex g_mu;

bool Linked(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

std::string UsersName(const std::string& prefix) { return "/" + prefix + kUsers; }

// Removes the installation's objects but its users object. The caller holds
// that exclusively: no process of the installation makes or opens any, and
// a lock still held belongs to a process that has left (it is ending).
void RemoveObjects(const std::string& prefix) {
  std::vector<std::string> doomed;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* e = readdir(dir)) {
      std::string_view n = e->d_name;
      if (n.substr(0, prefix.size()) != prefix) continue;
      n.remove_prefix(prefix.size());
      if (n != kUsers && InstallationObject(n)) doomed.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  for (const std::string& n : doomed) shm_unlink(("/" + n).c_str());
}

// Opens the users object and holds it shared; -1 when it cannot. Alone
// there, first removes what processes that ended without leaving left.
int Hold(const std::string& prefix) {
  const std::string name = UsersName(prefix);
  for (;;) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return -1;
    fchmod(fd, 0660);  // past the umask, for the other accounts of the group
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
      if (Linked(fd)) {
        RemoveObjects(prefix);
        if (FlockRetry(fd, LOCK_SH) == 0) return fd;
      }
    } else if (errno == EWOULDBLOCK) {
      // Others are joined, or the last one is leaving: wait for it.
      if (FlockRetry(fd, LOCK_SH) == 0 && Linked(fd)) return fd;
    } else {
      close(fd);
      return -1;
    }
    close(fd);  // removed by the last one that left: take the new one
  }
}

void Drop(int i) {
  g_joined[i] = g_joined[--g_count];
}

void LeaveLocked() {
  const uint32_t pid = CurrentProcessId();
  for (int i = g_count - 1; i >= 0; --i) {
    if (g_joined[i].pid != pid) continue;
    const int fd = g_joined[i].fd;
    if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0 && Linked(fd)) {
      // The last one: nobody can join until the users object is gone.
      RemoveObjects(g_joined[i].prefix);
      shm_unlink(UsersName(g_joined[i].prefix).c_str());
    }
    close(fd);
    Drop(i);
  }
}

// Threads still running at the end join no more: what they make then is
// left to the next start.
void LeaveAtEnd() {
  std::lock_guard<std::mutex> guard(g_mu);
  g_closed = true;
  LeaveLocked();
}

}  // namespace

int FlockRetry(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

void JoinSharedNames(std::string_view name) {
  const std::string prefix = ShmName("").substr(1);
  if (!InstallationObject(std::string_view(ShmName(name)).substr(1 + prefix.size()))) return;
  const uint32_t pid = CurrentProcessId();
  std::lock_guard<std::mutex> guard(g_mu);
  if (g_closed || prefix.size() >= sizeof g_joined[0].prefix) return;
  for (int i = 0; i < g_count; ++i) {
    if (g_joined[i].pid != pid || prefix != g_joined[i].prefix) continue;
    if (Linked(g_joined[i].fd)) return;
    // Its users object was removed by hand: join anew.
    close(g_joined[i].fd);
    Drop(i);
    break;
  }
  // Installations whose users object is gone (a test's names removed) free
  // their places.
  for (int i = g_count - 1; i >= 0; --i) {
    if (g_joined[i].pid == pid && !Linked(g_joined[i].fd)) {
      close(g_joined[i].fd);
      Drop(i);
    }
  }
  if (g_count == kMaxJoined) return;
  const int fd = Hold(prefix);
  if (fd < 0) return;
  Joined& j = g_joined[g_count++];
  std::strcpy(j.prefix, prefix.c_str());
  j.fd = fd;
  j.pid = pid;
  if (!g_atEnd) {
    g_atEnd = true;
    // At exit, or when the library that holds this copy is unloaded.
    std::atexit(LeaveAtEnd);
  }
}

void LeaveSharedNames() {
  std::lock_guard<std::mutex> guard(g_mu);
  LeaveLocked();
}

}  // namespace ts
