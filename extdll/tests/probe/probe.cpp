// A tiny driver plug-in for the tests: it carries the framework, whose
// functions share names with kernel exports, and exports probes that call
// them from inside the plug-in.
#include <dlfcn.h>

#include "TsExport.h"
#include "devface.h"

const DriverIdent kDriverIdent = {"PROBE", {1, 0, 0, 0}, "test"};

// Binds the kernel exports by name, as DevInit does.
TS_EXPORT int ProbeBind(void* kernel) {
  KernelExports k{};
  k.ThrLog = reinterpret_cast<ThrLog_t>(dlsym(kernel, "ThrLog"));
  k.Second2Ind = reinterpret_cast<Second2Ind_t>(dlsym(kernel, "Second2Ind"));
  k.ReduceSecond = reinterpret_cast<ReduceSecond_t>(dlsym(kernel, "ReduceSecond"));
  SetKernelServices(k);
  return k.ThrLog && k.Second2Ind && k.ReduceSecond;
}

TS_EXPORT int ProbeSecond2IndGmt(uint32_t t, int period) { return Second2IndGmt(t, period); }
TS_EXPORT int ProbeSecondToInd(uint32_t t, int period) { return Second_to_Ind(t, period); }
TS_EXPORT void ProbeMrk2CP(uint32_t t, cp56* out) { Mrk2CP(out, t); }
TS_EXPORT void ProbeDebugMsg(const char* text) { DebugMsg("%s", text); }
