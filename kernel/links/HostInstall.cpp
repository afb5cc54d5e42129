// Puts the remote-kernel relays behind their seams when the library loads:
// database calls, stored-value flushes, current values, XML jobs and
// driver sessions on a remote kernel.
#include "drivers/RunDLL.h"
#include "links/host.h"

namespace {
void InstallRemoteSessions() {
  RemoteSessionHooks h;
  h.hostCreate = HostCreate;
  h.hostConnectLink = HostConnectLink;
  h.hostDelete = HostDelete;
  h.hostDLLOpen = HostDLL_Open;
  h.hostDLLClose = HostDLL_Close;
  h.hostDLLControl = [](host* link, uint32_t id, int dev, int cmd, void* ptr) {
    return HostDLL_Control(link, id, dev, cmd, ptr);
  };
  h.hostDLLCheckMsg = HostDLL_CheckMsg;
  SetRemoteSessionHooks(h);
}
const bool installed = (InstallHost(), InstallRemoteSessions(), true);
}  // namespace
