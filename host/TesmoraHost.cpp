// The server program: holds the server lock "TesmoraHostMutex%d" (the
// instance number), which tells VerifyDB in every kernel process that the
// server runs, and runs the kernel's main thread without windows until
// SIGTERM or SIGINT asks it to shut down.
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "main/MainTred.h"
#include "NamedLock.h"
#include "base/Settings.h"
#include "base/Users.h"

namespace {

// The server works only on an installation made by `tesmora setup`: the
// library, loaded after this runs, then makes none of its own.
void RequireInstallation(int, char**, char**) { RgRequireInstallation(1); }

__attribute__((section(".preinit_array"), used)) void (*const kRequireInstallation)(int, char**, char**) =
    RequireInstallation;

}  // namespace

int main() {
  // Without an installation nothing runs and nothing is made.
  char why[1024] = "";
  if (!RgInstallation(why, sizeof why)) {
    std::fprintf(stderr, "TesmoraHost: the kernel could not start: %s\n", why);
    return 2;
  }

  // SIGUSR1: the main thread ended by itself.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // The lock tells who holds the installation's shared names: its data path.
  char dataPath[300] = "";
  RgGet("DataPath", dataPath, sizeof dataPath);
  std::string name = "TesmoraHostMutex" + std::to_string(LicenzNumb);
  int err = 0;
  auto lock = ts::NamedLock::TryHold(name, &err, dataPath);
  if (!lock) {
    if (err != EWOULDBLOCK) {
      std::fprintf(stderr, "TesmoraHost: can't take the server lock\n");
      return 1;
    }
    const std::string holder = ts::NamedLock::Note(name);
    if (holder.empty() || holder == dataPath) {
      std::fprintf(stderr, "TesmoraHost: already running (data path %s)\n", holder.empty() ? dataPath : holder.c_str());
      return 1;
    }
    const char* prefix = std::getenv("TESMORA_SHM_PREFIX");
    std::fprintf(stderr,
                 "TesmoraHost: already running: the server of the installation at %s holds the shared names of "
                 "instance %d (shared-name prefix '%s'); give this installation (data path %s) a prefix of its own "
                 "(TESMORA_SHM_PREFIX) or another instance number (TESMORA=n in Tesmora.ini)\n",
                 holder.c_str(), LicenzNumb, prefix ? prefix : "", dataPath);
    return 1;
  }
  // A shutdown flag left from an earlier run would keep the main thread
  // waiting, and tell commands that this server stops: it goes at once.
  RefreshCash(4);

  // An installation without an initial password for its primary user gets
  // one of its own, shown here once.
  char initial[32];
  if (MakeInitialPassword(initial, sizeof initial) == 1) {
    std::printf("TesmoraHost: initial password of user Supervisor: %s (shown once; change it after the first login)\n",
                initial);
    std::fflush(stdout);
  }

  std::atomic<int> result{0};
  std::atomic<bool> ended{false};
  std::thread main([&] {
    result = mainThread(-1);
    ended = true;
    kill(getpid(), SIGUSR1);
  });
  int sig = 0;
  while (sigwait(&stop, &sig) == 0) {
    if (sig == SIGUSR1 && !ended) continue;
    if (sig != SIGUSR1) RefreshCash(1);
    break;
  }
  main.join();
  if (result != 1) {
    char path[300] = "";
    RgGet("DataPath", path, sizeof path);
    std::fprintf(stderr, "TesmoraHost: the kernel's main thread could not start; see %s/Logs/Tesmora.log\n", path);
    return 2;
  }
  return 0;
}
