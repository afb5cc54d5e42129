// Stored-value blocks from the database: the reader must refuse damage
// without reading or writing out of bounds, and what it reads must be
// written back to the same points.
#include <cstdint>
#include <cstring>
#include <vector>

#include "db/quvblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out, work;
  for (const QuvFormat* f : {&kQuv3, &kQuv4}) {
    QuvHeader h;
    std::vector<QuvPoint> points, again;
    if (QuvDecode(*f, data, size, &h, &points) != QuvRead::Ok) continue;
    QuvEncode(*f, h, points, &out, &work);
    QuvHeader h2;
    if (QuvDecode(*f, out.data(), out.size(), &h2, &again) != QuvRead::Ok || again.size() != points.size())
      __builtin_trap();
    for (size_t i = 0; i < points.size(); ++i)
      if (again[i].off != points[i].off || again[i].tmfl != points[i].tmfl ||
          std::memcmp(&again[i].value, &points[i].value, 8) != 0)
        __builtin_trap();
  }
  return 0;
}
