/*
 * Runs a private PostgreSQL server for the test process, using the server's own tools as child
 * processes. Shared starts it once under gMutex: Start finds the binaries, sets up a watcher, gets
 * a data folder by copying a cached template or running initdb, and launches pg_ctl. Start leaves
 * the account prefix, port and options in members, from which Halt, Resume and Psql build their
 * commands. Clean-up belongs to the watcher: Stop closes the pipe and waits for it, so a Start
 * that fails after the watcher exists just returns and leaves the rest to the destructor.
 */
#include "PgServer.h"

#include "TestKit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace tk {

namespace {

// The newest server binaries: $TESMORA_PG_BIN, else /usr/lib/postgresql/<v>/bin.
std::string FindBin() {
  // A folder from the environment is returned as it stands, without a look for initdb in it.
  if (const char* env = std::getenv("TESMORA_PG_BIN")) return env;
  std::string best;
  int bestVersion = -1;
  if (DIR* d = opendir("/usr/lib/postgresql")) {
    while (dirent* e = readdir(d)) {
      const int v = std::atoi(e->d_name);
      const std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
      // Versions are compared as numbers, so 10 beats 9, which a comparison of texts would get
      // wrong. Names without a leading number count as 0, and a folder lacking an executable
      // initdb is passed over.
      if (v > bestVersion && access((bin + "/initdb").c_str(), X_OK) == 0) {
        best = bin;
        bestVersion = v;
      }
    }
    closedir(d);
  }
  return best;
}

// A TCP port nobody listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 in the zeroed address asks the kernel for a free one. It is released again on return,
  // so another process may take it before the server does; Start therefore tries more than once.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A cluster made by initdb, kept in the build folder for the test processes
// of later runs: copying it takes a tenth of making it.
std::string TemplateDir(const std::string& bin) {
  const char* build = std::getenv("TESMORA_BUILD_DIR");
  if (!build || !*build) return "";
  // For /usr/lib/postgresql/15/bin the parent's name is 15, giving pgdata-15. The version is in
  // the name because a data folder fits only one major version of the server.
  const std::string version = std::filesystem::path(bin).parent_path().filename().string();
  return std::string(build) + "/Testing/pgdata-" + (version.empty() ? "x" : version);
}

// Guards the three variables below. gWhy keeps the reason of a failed start for later callers.
std::mutex gMutex;
std::unique_ptr<PgServer> gServer;
std::string gWhy;
bool gTried = false;

}  // namespace

bool InCi() {
  const char* ci = std::getenv("CI");
  // Other values, such as "yes", count as not being in CI.
  return ci && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

PgServer* PgServer::Shared(std::string* why) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gTried) {
    // Set before the attempt, so a failed start is not repeated: later calls get nullptr and the
    // same reason at once.
    gTried = true;
    std::unique_ptr<PgServer> s(new PgServer());
    if (s->Start(&gWhy)) {
      gServer = std::move(s);
      AtEndOfRun([] {
        std::lock_guard<std::mutex> g(gMutex);
        // This runs the destructor, and so Stop, under the mutex. The callback takes gMutex
        // itself, so it must not run while Shared holds it.
        gServer.reset();
      });
    }
  }
  if (!gServer && why) *why = gWhy;
  return gServer.get();
}

PgServer::~PgServer() { Stop(); }

bool PgServer::Start(std::string* why) {
  bin_ = FindBin();
  if (bin_.empty()) {
    *why = "no PostgreSQL server binaries (initdb) under /usr/lib/postgresql";
    return false;
  }
  // The server refuses to run as root: then it runs as postgres.
  std::vector<std::string> as;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    const passwd* pw = getpwnam("postgres");
    if (!pw) {
      *why = "running as root and there is no postgres account";
      return false;
    }
    // From here uid and gid name the account that must own the folder, while this process stays
    // root.
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    as = {"runuser", "-u", "postgres", "--"};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tspg_XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    *why = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  dataDir_ = dir_ + "/data";
  sockDir_ = dir_ + "/sock";
  // The watcher stops the server and removes the folder once this process
  // closes its end of the pipe: at Stop, or when it dies, also while the
  // server is being made or started.
  std::string stop = "cat >/dev/null; [ -e '" + dataDir_ + "/postmaster.pid' ] &&";
  // The watcher runs under this process's account, so as root its pg_ctl needs the same runuser
  // prefix.
  for (const std::string& a : as) stop += " " + a;
  // The && guards only pg_ctl: without a postmaster.pid the stop is skipped, but rm after the
  // semicolon still runs. Immediate mode leaves out the orderly shutdown, as the data are deleted
  // next.
  stop += " '" + bin_ + "/pg_ctl' -D '" + dataDir_ + "' -m immediate -w -t 30 stop >/dev/null 2>&1; rm -rf '" + dir_ + "'";
  watchPid_ = StartWatcher(stop, &watchFd_);
  if (watchPid_ < 0) {
    *why = "can't start the server's watcher";
    // Without a watcher nobody else would remove the folder, so it is done here.
    std::filesystem::remove_all(dir_);
    return false;
  }
  as_ = as;
  mkdir(sockDir_.c_str(), 0700);
  if (chown(dir_.c_str(), uid, gid) != 0 || chown(sockDir_.c_str(), uid, gid) != 0) {
    *why = "can't hand the server folder to the server's account";
    return false;
  }
  // mkdtemp made the folder 0700; this lets other accounts enter it, while the socket folder keeps
  // 0700.
  chmod(dir_.c_str(), 0755);

  // The server's processes carry the database mark (TestKit.h).
  auto cmd = [&](std::initializer_list<std::string> tail) {
    std::vector<std::string> v = as;
    const std::vector<std::string> marked = AsDbProcess(tail);
    // The mark goes on the server's command, behind the runuser prefix rather than in front of it.
    v.insert(v.end(), marked.begin(), marked.end());
    return v;
  };
  const std::string initLog = dir_ + "/initdb.log";
  auto initdb = [&] {
    // Trust lets Psql log in without a password, -N skips the wait for the disk, and the C locale
    // goes with any encoding, WIN1251 included.
    return RunLogged(cmd({bin_ + "/initdb", "-D", dataDir_, "-A", "trust", "-U", user_, "-N", "-E", "WIN1251",
                    "--locale=C"}),
               initLog) == 0;
  };
  bool made = false;
  const std::string cache = TemplateDir(bin_);
  if (!cache.empty()) {
    // One process makes the template, the others wait for it and copy it.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(cache).parent_path(), ec);
    // Close-on-exec keeps the tools started below from inheriting the descriptor, which would hold
    // the lock beyond the close here.
    const int lock = open((cache + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
      if (Exists(cache + ".ready")) {
        // The copy is made by this process's account; -a keeps owner and mode, and the server
        // refuses a data folder that is not its own.
        made = RunLogged({"cp", "-a", cache, dataDir_}, dir_ + "/cp.log") == 0;
        // A partial copy must go, as initdb, the fallback below, refuses a folder that is not
        // empty.
        if (!made) std::filesystem::remove_all(dataDir_, ec);
      } else if ((made = initdb())) {
        // Without the .ready file a template is an unfinished leftover. It must go first: cp would
        // put its copy inside an existing folder, and rename fails on one that is not empty.
        std::filesystem::remove_all(cache, ec);
        std::filesystem::remove_all(cache + ".tmp", ec);
        // Copied under another name, renamed, and marked ready last, so an interrupted run never
        // leaves a half template that counts as ready. A failure here costs only the cache: this
        // process already has its data folder.
        if (RunLogged({"cp", "-a", dataDir_, cache + ".tmp"}, dir_ + "/cp.log") == 0 &&
            rename((cache + ".tmp").c_str(), cache.c_str()) == 0)
          std::ofstream(cache + ".ready").put('1');
      }
    }
    if (lock >= 0) close(lock);  // releases the lock
  }
  // Reached with made false when there is no cache folder, the lock failed, the copy failed or the
  // first initdb did.
  if (!made && !initdb()) {
    *why = "initdb failed: " + TailOf(ReadFile(initLog));
    return false;
  }
  // Only the Unix socket in the private folder; the port names it.
  const std::string serverLog = dir_ + "/server.log";
  // Each round takes a new port, and a round in which none is found counts too. port_ is set only
  // after a successful start, which ends the loop.
  for (int attempt = 0; attempt < 3 && !port_; ++attempt) {
    const int port = FreePort();
    if (!port) continue;
    const std::string opts = "-k " + sockDir_ + " -p " + std::to_string(port) +
                             " -c listen_addresses='' -c fsync=off -c synchronous_commit=off"
                             " -c full_page_writes=off";
    if (RunLogged(cmd({bin_ + "/pg_ctl", "-D", dataDir_, "-l", serverLog, "-w", "-t", "60", "-o", opts, "start"}),
            dir_ + "/pg_ctl.log") == 0) {
      port_ = port;
      // Kept for Resume, so that the server comes back on the same socket and port.
      opts_ = opts;
    }
  }
  if (!port_) {
    *why = "pg_ctl start failed: " + TailOf(ReadFile(dir_ + "/pg_ctl.log") + ReadFile(serverLog));
    return false;
  }
  return true;
}

std::vector<std::string> PgServer::Ctl() const {
  // Same prefix and mark as in Start: pg_ctl refuses to run as root. Callers append the mode, time
  // limit and action.
  std::vector<std::string> v = as_;
  const std::vector<std::string> marked = AsDbProcess({bin_ + "/pg_ctl", "-D", dataDir_});
  v.insert(v.end(), marked.begin(), marked.end());
  return v;
}

bool PgServer::Halt(std::string* why) {
  std::vector<std::string> v = Ctl();
  // Fast mode breaks off the clients' sessions and shuts down in order, so Resume finds consistent
  // data. The folder and port_ stay as they are.
  v.insert(v.end(), {"-m", "fast", "-w", "-t", "60", "stop"});
  if (RunLogged(v, dir_ + "/pg_ctl.log") == 0) return true;
  if (why) *why = "pg_ctl stop failed: " + TailOf(ReadFile(dir_ + "/pg_ctl.log"));
  return false;
}

bool PgServer::Resume(std::string* why) {
  std::vector<std::string> v = Ctl();
  v.insert(v.end(), {"-l", dir_ + "/server.log", "-w", "-t", "60", "-o", opts_, "start"});
  if (RunLogged(v, dir_ + "/pg_ctl.log") == 0) return true;
  if (why) *why = "pg_ctl start failed: " + TailOf(ReadFile(dir_ + "/pg_ctl.log") + ReadFile(dir_ + "/server.log"));
  return false;
}

void PgServer::Stop() {
  if (watchFd_ >= 0) {
    // End of input releases the watcher's cat. Waiting for the watcher then means the server has
    // been stopped and the folder removed before Stop returns. A second call finds -1 and does
    // nothing.
    close(watchFd_);
    watchFd_ = -1;
    int status;
    while (waitpid(watchPid_, &status, 0) < 0 && errno == EINTR) {
    }
    watchPid_ = -1;
  }
}

std::string PgServer::Keep() const {
  // postmaster.pid goes when the server stops.
  const bool runs = Exists(dataDir_ + "/postmaster.pid");
  const std::string kept =
      KeepFiles("pg", {dir_ + "/server.log", dir_ + "/pg_ctl.log", dir_ + "/initdb.log", dir_ + "/cp.log"});
  return "PostgreSQL server (" + std::string(runs ? "running" : "gone") + ") logs kept in " +
         (kept.empty() ? "(nowhere: can't make the folder)" : kept) + "; end of its server.log:\n" +
         TailOf(ReadFile(dir_ + "/server.log"));
}

bool PgServer::Psql(const std::string& sql, std::string* out, const std::string& db) const {
  std::string tmpl = dir_ + "/psql_XXXXXX";
  // Reserves a name of its own for each call, so calls at the same time do not mix their output.
  // The descriptor is not needed: RunLogged gets the path.
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return false;
  close(fd);
  // -X ignores a psqlrc of the user, ON_ERROR_STOP turns an SQL error into a failing exit code,
  // and a host that starts with a slash means a socket folder.
  const int rc = RunLogged({bin_ + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", sockDir_, "-p",
                      std::to_string(port_), "-U", user_, "-d", db, "-c", sql},
                     tmpl);
  if (out) *out = ReadFile(tmpl);
  unlink(tmpl.c_str());
  return rc == 0;
}

int PgServer::Pid() const {
  std::ifstream in(dataDir_ + "/postmaster.pid");
  int pid = 0;
  // The first line of postmaster.pid is the main server process's number. With no file the read
  // fails and the result is 0.
  return in >> pid ? pid : 0;
}

}  // namespace tk
