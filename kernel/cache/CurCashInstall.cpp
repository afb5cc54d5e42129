// The library puts the stored-value writes, the current-value reads and the
// cache consumer (with the calculations) behind query blocks, sessions and the
// post ring when it loads, and lets the loader keep the link quality of the
// devices it loads.
#include "db/Add2Trend.h"
#include "calc/CalcJob.h"
#include "cache/CurCashProcess.h"
#include "cache/GetOIdInfo.h"
#include "base/KernelInfo.h"

namespace {
const bool installed = (InstallTrendWrites(), InstallCurrentReads(), InstallConsumer(), InstallCalc(),
                        LineQualityHook = LineQuality, true);
}
