/*
 * Gathers text passed to the ThrLog hook in one global list, which a TraceCapture empties before
 * hooking in and can search until its destructor unhooks.
 */
#include <mutex>

#include "TestDriver.h"

const DriverIdent kDriverIdent = {"TESTDRV", {1, 2, 3, 4}, "Jan 01 2024"};

namespace tst {
namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;

// Code 7 with text "open" is stored as "7 open".
void Capture(uint32_t code, const char* text) {
  std::lock_guard<std::mutex> g(g_lock);
  g_lines.push_back(std::to_string(code) + " " + text);
}

}  // namespace

TraceCapture::TraceCapture() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_lines.clear();
  }
  Kernel().ThrLog = &Capture;
}

// Clears the hook for all instances, so captures must not overlap.
TraceCapture::~TraceCapture() { Kernel().ThrLog = nullptr; }

std::vector<std::string> TraceCapture::Lines() {
  std::lock_guard<std::mutex> g(g_lock);
  // The copy is made under the lock, so Has can search it while Capture appends.
  return g_lines;
}

bool TraceCapture::Has(const std::string& part) {
  for (const std::string& l : Lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tst

// The instance and thread body the entry points of this program would use.
driver* CreateDriver() { return new tst::TestDriver(); }
int DLLTask(driver* drv) {
  drv->stop = 2;
  return 0;
}
