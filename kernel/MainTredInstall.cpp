// The library puts the command lines, the screen messages and the log's
// cache and database reads in place when it loads.
#include "MainTred.h"

namespace {
const bool installed = (InstallMainThreadSeams(), true);
}
