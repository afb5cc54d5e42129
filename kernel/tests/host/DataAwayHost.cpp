// The server program with the tests' DataAway seam around its calculations:
// after the first calculation job of the run, the data database named by
// $TESMORA_DATA_AWAY goes away. The kernel is linked into the program and
// loaded as the library loads it.
#include <cstdlib>

#include "DynLib.h"
#include "base/Tesmora.h"
#include "cache/CurCashProcess.h"
#include "calc/CalcJob.h"
#include "tests/DataAway.h"

#define main TesmoraHostMain
#include "TesmoraHost.cpp"
#undef main

int main() {
  DllMain(ts::ModuleBaseOf(reinterpret_cast<const void*>(&TesmoraHostMain)), DLL_PROCESS_ATTACH, nullptr);
  std::atexit([] { DllMain(hInstDLL, DLL_PROCESS_DETACH, nullptr); });
  const char* file = std::getenv("TESMORA_DATA_AWAY");
  if (!file || !*file) {
    std::fprintf(stderr, "TesmoraHostDataAway: TESMORA_DATA_AWAY names no file\n");
    return 2;
  }
  DataAway::Name(file);
  DataAway::job = CalcJob;
  ConsumerSeams seams = GetConsumerSeams();
  seams.calcJob = DataAway::FirstThenGo;
  SetConsumerSeams(seams);
  return TesmoraHostMain();
}
