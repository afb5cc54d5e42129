// The library gives the main thread the continuous-poll thread, and the
// on-demand poll its driver sessions, when it loads.
#include "main/MainTred.h"
#include "xml/QueryThread.h"
#include "drivers/RunDLL.h"
#include "xml/XmlDevQuery.h"

namespace {
void InstallQueryThread() {
  MainThreadHooks h = GetMainThreadHooks();
  h.queryThread = QueryThread;
  SetMainThreadHooks(h);
}

void InstallPollSessions() {
  DevQuerySessions s;
  s.open = DLL_Open;
  s.checkMsg = DLL_CheckMsg;
  s.control = DLL_Control;
  s.getError = DLL_GetError;
  s.close = DLL_Close;
  s.closeLeft = DLL_CloseLeft;
  s.refusedCounts = DLL_RefusedCounts;
  s.awaitFiled = DLL_AwaitFiled;
  s.setResult = [](_dlldef* d, DllResult cb, void* context) {
    DllResultHook hook{cb, context};
    return DLL_Control(d, -3, 0, &hook);
  };
  s.setAnswer = [](_dlldef* d, zelxml* doc, xmlNodePtr node) {
    DllXmlEcho echo{doc, node};
    return DLL_Control(d, -4, 0, &echo);
  };
  SetDevQuerySessions(s);
}

const bool installed = (InstallQueryThread(), InstallPollSessions(), true);
}  // namespace
