// A Pelvar driver whose opener, session steps, register reads and set-time
// commands are stand-ins the test scripts; every call is recorded.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pelvar.h"

// Apart from PrintLG, each override notes its call as a line of text and then returns what the
// matching function member gives, or a default when that member is empty. Tests set the members
// directly and compare Calls() with the lines they expect. The mutex guards only the call list, so
// set the functions before another thread uses the driver.
class StandInDriver : public PelvarDriver {
 public:
  using Step = std::function<int(_devdef*, int)>;

  int OpenDev(_devdef* dev, char c) override {
    Note("OpenDev " + std::to_string(dev->id) + " " + c);
    return openDev ? openDev(dev, c) : 1;
  }
  int SessionStart(_devdef* dev, int r) override { return Run("step1", step1, dev, r); }
  int StoredValues(_devdef* dev, int r) override { return Run("step4", step4, dev, r); }
  int CurrentValues(_devdef* dev, int r) override { return Run("step5", step5, dev, r); }
  int SetTime_SL7000(_devdef* dev, uint32_t t) override { return Run("SetTime_SL7000", setTime, dev, int(t)); }
  int SetTime_LGZ(_devdef* dev, uint32_t t) override { return Run("SetTime_LGZ", setTime, dev, int(t)); }
  int IEC1142SetTime(_devdef* dev, uint32_t t) override { return Run("IEC1142SetTime", setTime, dev, int(t)); }
  int IEC1142CorrTime(_devdef* dev, int s) override { return Run("IEC1142CorrTime", setTime, dev, s); }
  int ReadData(_devdef* dev, uint32_t code, int index, int mode) override {
    Note("ReadData " + std::to_string(code) + " " + std::to_string(index) + " " + std::to_string(mode));
    return readData ? readData(dev, code) : 1;
  }

  uint32_t PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                   uint32_t time) override {
    // Thrown before the base class is reached, so the reading is not passed on.
    if (throwInPrint) throw std::runtime_error("publishing failed");
    return PelvarDriver::PrintLG(dev, code, index, isArchive, value, time);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
  }

  std::function<int(_devdef*, char)> openDev;
  // All four set-time commands share setTime, so only the recorded name tells which one ran.
  Step step1, step4, step5, setTime;
  std::function<int(_devdef*, uint32_t)> readData;
  std::atomic<bool> throwInPrint{false};

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back(call);
  }
  // Note has released the lock before f runs, so f may itself call Calls() or another override.
  // Without f a positive argument comes back as the result and anything else becomes 1: a
  // correction of 20 returns 20, one of -20 returns 1.
  int Run(const char* name, const Step& f, _devdef* dev, int arg) {
    Note(std::string(name) + " " + std::to_string(dev->id) + " " + std::to_string(arg));
    return f ? f(dev, arg) : arg > 0 ? arg : 1;
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};
