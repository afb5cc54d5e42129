// Block records from outside: the decoder must refuse damage without reading
// or writing out of bounds; and whatever is compressed must come back.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/BLOCK.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  BlockDecode(data, size, out);

  if (size > 0 && size <= (64u << 10)) {
    const uint32_t flags = data[0] & 3, mm = data[0] >> 2 & 1;
    std::vector<uint8_t> buf(2 * size + 32);
    memcpy(buf.data(), data, size);
    const int n = ZzCompressBlock(buf.data(), uint32_t(size), flags, mm);
    if (n < 0) __builtin_trap();
    if (BlockDecode(buf.data(), size_t(n), out) != 0 || out.size() != size ||
        memcmp(out.data(), data, size) != 0)
      __builtin_trap();
  }
  return 0;
}
