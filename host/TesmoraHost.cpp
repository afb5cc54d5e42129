// The server program: holds the server lock "TesmoraHostMutex%d" (the
// instance number), which tells VerifyDB in every kernel process that the
// server runs, and runs the kernel's main thread without windows until
// SIGTERM or SIGINT asks it to shut down.
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "main/MainTred.h"
#include "NamedLock.h"
#include "base/Settings.h"
#include "SettingsStore.h"
#include "base/Users.h"

int main() {
  // SIGUSR1: the main thread ended by itself.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string name = "TesmoraHostMutex" + std::to_string(LicenzNumb);
  int err = 0;
  auto lock = ts::NamedLock::TryHold(name, &err);
  if (!lock) {
    std::fprintf(stderr, "TesmoraHost: %s\n", err == EWOULDBLOCK ? "already running" : "can't take the server lock");
    return 1;
  }

  // An installation without an initial password for its primary user gets
  // one of its own, shown here once.
  char initial[32];
  if (MakeInitialPassword(initial, sizeof initial) == 1) {
    std::printf("TesmoraHost: initial password of user Supervisor: %s (shown once; change it after the first login)\n",
                initial);
    std::fflush(stdout);
  }

  // A shutdown flag left from an earlier run would keep the main thread waiting.
  RefreshCash(4);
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
    // Without a readable store the kernel has no data path and no log: name
    // the store and what is wrong with it.
    ts::SettingsStore store(ts::SettingsStore::DefaultPath());
    ts::RegNode root;
    std::string why;
    if (store.Load(&root, &why) != ts::kRegOk) {
      std::fprintf(stderr, "TesmoraHost: the kernel could not start: the settings store %s cannot be read (%s)\n",
                   store.path().c_str(), why.c_str());
      return 2;
    }
    char path[300] = "";
    if (!RgGet("DataPath", path, sizeof path) || !path[0]) {
      std::fprintf(stderr, "TesmoraHost: the kernel could not start: the settings store %s gives no data path\n",
                   store.path().c_str());
      return 2;
    }
    std::fprintf(stderr, "TesmoraHost: the kernel's main thread could not start; see %s/Logs/Tesmora.log\n", path);
    return 2;
  }
  return 0;
}
