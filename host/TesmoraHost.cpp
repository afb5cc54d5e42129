// The server program: holds the server lock "TesmoraHostMutex%d" (the
// instance number), which tells VerifyDB in every kernel process that the
// server runs, and runs the kernel's main thread without windows until
// SIGTERM or SIGINT asks it to shut down.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "main/MainTred.h"
#include "NamedLock.h"
#include "PartialSettings.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Users.h"

namespace {

const char kUsage[] =
    "usage: TesmoraHost\n"
    "runs the server of the installation whose settings store TESMORA_REGISTRY names (else\n"
    "~/.config/tesmora/registry.ini) until SIGTERM or SIGINT; it takes no arguments\n";

// The server works only on an installation made by `tesmora setup`: the
// library, loaded after this runs, then makes none of its own. Arguments
// (it takes none) get the usage, before anything starts: on stdout and 0
// for --help and --version, on stderr and 2 for any other.
void RequireInstallation(int argc, char** argv, char**) {
  if (argc > 1) {
    const bool asked = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                                     std::strcmp(argv[1], "--version") == 0);
    std::FILE* to = asked ? stdout : stderr;
    if (!asked) std::fprintf(stderr, "TesmoraHost: unknown argument '%s'\n", argv[1]);
    std::fputs(kUsage, to);
    std::fflush(to);
    _exit(asked ? 0 : 2);
  }
  RgRequireInstallation(1);
}

__attribute__((section(".preinit_array"), used)) void (*const kRequireInstallation)(int, char**, char**) =
    RequireInstallation;

// Whether the server's standard error is the installation's log: a kernel
// process that started it (VerifyDB) hands it the log for its output.
bool gIntoLog = false;

bool ErrorsIntoLog() {
  char path[300] = "";
  if (!RgGet("DataPath", path, sizeof path)) return false;
  struct stat err {}, log {};
  return fstat(2, &err) == 0 && stat((std::string(path) + "/Logs/Tesmora.log").c_str(), &log) == 0 &&
         err.st_dev == log.st_dev && err.st_ino == log.st_ino;
}

// One line of the server's own: on stderr, or as a line of the log when
// that is where its output goes.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (gIntoLog) {
    Log0((std::string("TesmoraHost: ") + text).c_str());
  } else {
    std::fprintf(stderr, "TesmoraHost: %s\n", text);
    std::fflush(stderr);
  }
}

}  // namespace

int main() {
  // A settings file read in part may point the server at another
  // installation: it does not start, and says why where it is seen.
  char stopped[1200] = "";
  if (RgSettingsFileStopped(stopped, sizeof stopped) == 1) {
    gIntoLog = RgInstallation(nullptr, 0) == 1 && ErrorsIntoLog();
    Say("%s", PartialSettingsRefusal(stopped, LicenzNumb, "the server did not start", "start it again").c_str());
    return 1;
  }
  // Without an installation nothing runs and nothing is made.
  char why[1024] = "";
  if (!RgInstallation(why, sizeof why)) {
    std::fprintf(stderr, "TesmoraHost: the kernel could not start: %s\n", why);
    return 2;
  }
  gIntoLog = ErrorsIntoLog();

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
      Say("can't take the server lock");
      return 1;
    }
    const std::string holder = ts::NamedLock::Note(name);
    if (holder.empty() || holder == dataPath) {
      Say("already running (data path %s)", holder.empty() ? dataPath : holder.c_str());
      return 1;
    }
    const char* prefix = std::getenv("TESMORA_SHM_PREFIX");
    Say("already running: the server of the installation at %s holds the shared names of "
        "instance %d (shared-name prefix '%s'); give this installation (data path %s) a prefix of its own "
        "(TESMORA_SHM_PREFIX) or another instance number (TESMORA=n in Tesmora.ini)",
        holder.c_str(), LicenzNumb, prefix ? prefix : "", dataPath);
    return 1;
  }
  // A shutdown flag left from an earlier run would keep the main thread
  // waiting, and tell commands that this server stops: it goes at once.
  RefreshCash(4);

  // An installation without an initial password for its primary user gets
  // one of its own, shown here once; never into the log: a server started
  // by a kernel process leaves it to the next start that has a terminal or
  // a caller's output (or to `tesmora setup`).
  char initial[32];
  if (!gIntoLog && MakeInitialPassword(initial, sizeof initial) == 1) {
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
    Say("the kernel's main thread could not start; see %s/Logs/Tesmora.log", path);
    return 2;
  }
  return 0;
}
