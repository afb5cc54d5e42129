// An installation of the test's own that the server program runs: the
// fixture's databases, a settings store naming its folders, TesmoraHost
// started as a real process.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommandFixture.h"
#include "GlobalAtom.h"
#include "Installation.h"
#include "TestKit.h"

class ServerTest : public CommandTest {
 protected:
  void TearDown() override {
    host_.reset();
    registry_.reset();
    CommandTest::TearDown();
  }
  // Closes the fixture's sessions (the server opens the databases) and gives
  // the programs a settings store whose paths are the fixture's folder.
  void HandOver() {
    data_.Close();
    cnf_.Close();
    std::ofstream reg(dir_ + "/registry.ini");
    reg << tk::InstallationStore(dir_);
    reg.close();
    registry_ = std::make_unique<tk::EnvGuard>("TESMORA_REGISTRY", (dir_ + "/registry.ini").c_str());
  }
  // Starts the server program (not waiting for it).
  void Run() {
    host_ = std::make_unique<tk::Program>(
        std::vector<std::string>{program_.empty() ? tk::BuildFile("bin/TesmoraHost") : program_});
  }
  // Installs the server program (`build`, a file of the build) in the
  // fixture's folder with `ini` as the Tesmora.ini beside it, where a program
  // reads it; Run starts that copy.
  void InstallBeside(const std::string& ini, const std::string& build = "bin/TesmoraHost") {
    program_ = dir_ + "/" + std::filesystem::path(build).filename().string();
    std::filesystem::copy_file(tk::BuildFile(build), program_,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(tk::WriteFile(dir_ + "/Tesmora.ini", ini));
  }
  // Whether the server program has ended (it is not reaped).
  bool Ended() const {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(host_->pid()), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid != 0;
  }
  // Whether process pid runs the main thread, ready for work.
  static bool MainThreadUp(pid_t pid) {
    return CurCashQueInit() && CashQue->pidMain == static_cast<uint32_t>(pid) && CashQue->bRefreshCash == 0 &&
           ts::GlobalFindAtom(0, "atomMainThread") != 0;
  }
  // Starts the server and waits for its main thread.
  void Start() {
    Run();
    const pid_t pid = host_->pid();
    ASSERT_TRUE(tk::WaitFor([pid] { return MainThreadUp(pid); }, 30000)) << LogText();
  }
  // Stops it as an installation does, and expects a clean end.
  void Stop() {
    kill(host_->pid(), SIGTERM);
    EXPECT_EQ(host_->Wait(), 0) << LogText();
    host_.reset();
  }

  std::unique_ptr<tk::EnvGuard> registry_;
  std::unique_ptr<tk::Program> host_;
  std::string program_;  // the server program Run starts ("" the build's)
};
