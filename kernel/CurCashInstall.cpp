// The library puts the stored-value writes, the current-value reads and the
// cache consumer behind query blocks, sessions and the post ring when it loads.
#include "Add2Trend.h"

namespace {
const bool installed = (InstallTrendWrites(), true);
}
