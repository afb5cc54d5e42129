// The library puts the command lines, the screen messages and the log's
// cache and database reads in place when it loads, and gives the main thread
// the port checks and the dependency table.
#include "drivers/AllocPort.h"
#include "calc/Depend.h"
#include "main/MainTred.h"

namespace {
void InstallMainThreadHooks() {
  MainThreadHooks h = GetMainThreadHooks();
  h.checkPorts = [] { CheckPorts(); };
  h.restoreDepends = [](tesmora* cnf) { RestoreDepends(cnf); };
  h.fillDepend = [](int full) { FillDepend(full); };
  SetMainThreadHooks(h);
}
const bool installed = (InstallMainThreadSeams(), InstallMainThreadHooks(), true);
}  // namespace
