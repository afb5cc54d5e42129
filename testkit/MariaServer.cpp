#include "MariaServer.h"

#include "TestKit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tk {

namespace {

// The server and its tools: $TESMORA_MARIADB_BIN (a folder holding all of
// them), else where Debian puts them.
std::string Tool(const char* name) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("TESMORA_MARIADB_BIN")) dirs.emplace_back(env);
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin"});
  for (const std::string& d : dirs) {
    const std::string path = d + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Whether a server answers on the Unix socket.
bool Listening(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Server options shared by the set-up and the runs: a small redo log and
// no durability, which tests do not need.
std::vector<std::string> Options(const std::string& dataDir) {
  std::vector<std::string> v = {"--no-defaults", "--datadir=" + dataDir, "--innodb-log-file-size=8M",
                                "--innodb-buffer-pool-size=32M"};
  if (geteuid() == 0) v.emplace_back("--user=root");
  return v;
}

std::mutex gMutex;
std::unique_ptr<MariaServer> gServer;
std::string gWhy;
bool gTried = false;

}  // namespace

MariaServer* MariaServer::Shared(std::string* why) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gTried) {
    gTried = true;
    std::unique_ptr<MariaServer> s(new MariaServer());
    if (s->Start(&gWhy)) {
      gServer = std::move(s);
      AtEndOfRun([] {
        std::lock_guard<std::mutex> g(gMutex);
        gServer.reset();
      });
    }
  }
  if (!gServer && why) *why = gWhy;
  return gServer.get();
}

MariaServer::~MariaServer() { Stop(); }

bool MariaServer::Start(std::string* why) {
  const std::string server = Tool("mariadbd");
  const std::string install = Tool("mariadb-install-db");
  if (server.empty() || install.empty() || Tool("mariadb").empty()) {
    *why = "no MariaDB server (mariadbd, mariadb-install-db, mariadb)";
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tsmaria_XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    *why = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  dataDir_ = dir_ + "/data";
  sock_ = dir_ + "/sock";
  // The watcher ends the server and removes the folder once this process
  // closes its end of the pipe: at Stop, or when it dies, also while the
  // server is being made or started. The server of the moment (Resume
  // starts another) is named by run.pid. It is killed only while it still
  // runs: once gone, its number may already belong to another process.
  const std::string pid = "$(cat '" + dir_ + "/run.pid' 2>/dev/null)";
  // (No server yet: no number, and no kill, which with 0 would hit the
  // watcher's own group.)
  const std::string stop = "cat >/dev/null; pid=" + pid + "; if [ -n \"$pid\" ] && [ \"$pid\" -gt 0 ]; then "
                           "kill -TERM $pid 2>/dev/null; "
                           "i=0; while kill -0 $pid 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
                           "[ $i -lt 300 ] || kill -KILL $pid 2>/dev/null; fi; rm -rf '" + dir_ + "'";
  watchPid_ = StartWatcher(stop, &watchFd_);
  if (watchPid_ < 0) {
    *why = "can't start the server's watcher";
    std::filesystem::remove_all(dir_);
    return false;
  }

  const std::string initLog = dir_ + "/install.log";
  auto installDb = [&](const std::string& target) {
    std::vector<std::string> argv = {install};
    for (const std::string& o : Options(target)) argv.push_back(o);
    argv.insert(argv.end(), {"--auth-root-authentication-method=normal", "--skip-test-db"});
    return RunLogged(argv, initLog) == 0;
  };
  // A data folder made once is kept in the build folder for later test
  // processes: copying it is quicker than making it.
  bool made = false;
  if (const char* build = std::getenv("TESMORA_BUILD_DIR"); build && *build) {
    const std::string cache = std::string(build) + "/Testing/mariadata";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(cache).parent_path(), ec);
    const int lock = open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
      if (!Exists(cache + ".ready")) {
        std::filesystem::remove_all(cache, ec);
        if (installDb(cache)) std::ofstream(cache + ".ready").put('1');
      }
      if (Exists(cache + ".ready")) made = RunLogged({"/bin/cp", "-a", cache, dataDir_}, dir_ + "/cp.log") == 0;
      if (!made) std::filesystem::remove_all(dataDir_, ec);
    }
    if (lock >= 0) close(lock);  // releases the lock
  }
  if (!made && !installDb(dataDir_)) {
    *why = "mariadb-install-db failed: " + TailOf(ReadFile(initLog));
    return false;
  }

  // The server carries the database mark (TestKit.h).
  argv_ = AsDbProcess({server});
  for (const std::string& o : Options(dataDir_)) argv_.push_back(o);
  argv_.insert(argv_.end(), {"--socket=" + sock_, "--skip-networking", "--skip-log-bin",
                             "--innodb-flush-log-at-trx-commit=0", "--pid-file=" + dir_ + "/server.pid",
                             "--log-error=" + dir_ + "/server.log"});
  if (!Launch(why)) {
    Stop();
    return false;
  }
  return true;
}

bool MariaServer::Launch(std::string* why) {
  serverPid_ = SpawnLogged(argv_, dir_ + "/server.out", true);
  if (serverPid_ < 0) {
    if (why) *why = "fork failed";
    return false;
  }
  std::ofstream(dir_ + "/run.pid") << serverPid_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (!Listening(sock_)) {
    const bool ended = waitpid(serverPid_, &status, WNOHANG) == serverPid_;
    if (ended || std::chrono::steady_clock::now() > until) {
      if (!ended) {
        // Not ready in time: it goes, not left to run without a watcher.
        kill(serverPid_, SIGKILL);
        while (waitpid(serverPid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
      if (why)
        *why = "mariadbd did not start: " + TailOf(ReadFile(dir_ + "/server.log") + ReadFile(dir_ + "/server.out"));
      std::remove((dir_ + "/run.pid").c_str());
      serverPid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool MariaServer::Halt(std::string* why) {
  if (serverPid_ <= 0) {
    if (why) *why = "the server does not run";
    return false;
  }
  kill(serverPid_, SIGTERM);
  int status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(serverPid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) kill(serverPid_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::remove((dir_ + "/run.pid").c_str());
  serverPid_ = -1;
  return true;
}

bool MariaServer::Resume(std::string* why) {
  if (serverPid_ > 0) return true;
  return Launch(why);
}

void MariaServer::Stop() {
  int status;
  // The server is reaped first: the watcher waits for it to be gone.
  if (watchFd_ >= 0) {
    close(watchFd_);
    watchFd_ = -1;
  } else if (serverPid_ > 0) {
    kill(serverPid_, SIGKILL);
  }
  if (serverPid_ > 0) {
    while (waitpid(serverPid_, &status, 0) < 0 && errno == EINTR) {
    }
    serverPid_ = -1;
  }
  if (watchPid_ > 0) {
    while (waitpid(watchPid_, &status, 0) < 0 && errno == EINTR) {
    }
    watchPid_ = -1;
  }
}

std::string MariaServer::Keep() const {
  siginfo_t ended{};  // looked at, not reaped: Stop reaps it
  const bool runs = serverPid_ > 0 && waitid(P_PID, serverPid_, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    ended.si_pid == 0;
  const std::string kept = KeepFiles("maria", {dir_ + "/server.log", dir_ + "/server.out", dir_ + "/install.log"});
  return "MariaDB server (" + std::string(runs ? "running" : "gone") + ") logs kept in " +
         (kept.empty() ? "(nowhere: can't make the folder)" : kept) + "; end of its server.log:\n" +
         TailOf(ReadFile(dir_ + "/server.log"));
}

bool MariaServer::Sql(const std::string& sql, std::string* out, const std::string& db) const {
  std::string tmpl = dir_ + "/sql_XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  close(fd);
  std::vector<std::string> argv = {Tool("mariadb"), "--no-defaults", "-S", sock_, "-u", user_, "-N", "-B"};
  if (!db.empty()) argv.push_back("-D" + db);
  argv.insert(argv.end(), {"-e", sql});
  const int rc = RunLogged(argv, tmpl);
  if (out) *out = ReadFile(tmpl);
  unlink(tmpl.c_str());
  return rc == 0;
}

}  // namespace tk
