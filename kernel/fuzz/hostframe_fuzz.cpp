// Bytes from a remote kernel: the frame receiver must post whole frames or
// drop what does not check, never crash, overrun or take a length on trust.
#include <cstddef>
#include <cstdint>

#include "links/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host h;
  // Fed in two reads, so frames split across reads are covered too.
  const size_t half = size / 2;
  h.Feed(data, half);
  h.Feed(data + half, size - half);
  while (h.que.Count() > 0) {
    _msgque* m = h.que._get(1);
    if (!m) break;
    if (m->code == kHostFrame) {
      hostmsg* f = reinterpret_cast<hostmsg*>(m->data());
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < f->len; ++i) sink = sink ^ f->payload()[i];
    }
    zelque::FreeMsg(m);
  }
  return 0;
}
