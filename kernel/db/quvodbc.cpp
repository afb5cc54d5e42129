// The library puts the block store behind its query blocks when it loads.
#include "db/quvdb.h"

namespace {
const bool installed = (QuvInstallOdbc(), true);
}
