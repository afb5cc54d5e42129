// The library gives the main thread the continuous-poll thread when it loads.
#include "MainTred.h"
#include "QueryThread.h"

namespace {
void InstallQueryThread() {
  MainThreadHooks h = GetMainThreadHooks();
  h.queryThread = QueryThread;
  SetMainThreadHooks(h);
}
const bool installed = (InstallQueryThread(), true);
}  // namespace
