// Link strings from outside: parsing ends with a link or a reason, never a
// crash or an overrun.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "LinkString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::LinkSpec spec;
  std::string error;
  tavro::ParseLink(std::string_view(reinterpret_cast<const char*>(data), size), &spec, &error);
  return 0;
}
