// Puts the remote-kernel relays behind their seams when the library loads.
#include "host.h"

namespace {
const bool installed = (InstallHost(), true);
}  // namespace
