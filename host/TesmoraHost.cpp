// The server program. For now it holds the server lock "TesmoraHostMutex%d"
// (the instance number), which tells VerifyDB in every kernel process that
// the server runs, until SIGTERM or SIGINT ends it.
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "NamedLock.h"
#include "Settings.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string name = "TesmoraHostMutex" + std::to_string(LicenzNumb);
  int err = 0;
  auto lock = ts::NamedLock::TryHold(name, &err);
  if (!lock) {
    std::fprintf(stderr, "TesmoraHost: %s\n", err == EWOULDBLOCK ? "already running" : "can't take the server lock");
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
