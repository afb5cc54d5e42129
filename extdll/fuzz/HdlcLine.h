// HDLC frames with valid header and frame checks for the Pelvar fuzz
// targets: what a meter's line delivers, built from the fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "devface.h"

namespace hdlcline {

inline void Put16(std::vector<unsigned char>* f, uint16_t swapped) {
  f->push_back(static_cast<unsigned char>(swapped >> 8));
  f->push_back(static_cast<unsigned char>(swapped));
}

// One frame from the meter (server 17/1) to client 3 with the control byte
// and the information field, appended to the line; nothing when it would
// not fit in 255 bytes.
inline void Frame(std::deque<unsigned char>* line, uint32_t type, uint8_t control, const uint8_t* info, size_t n,
                  bool segment) {
  const bool twoByte = type == 10 || type == 125;
  std::vector<unsigned char> f = {static_cast<unsigned char>(segment ? 0xA8 : 0xA0), 0, 0x03};
  if (twoByte) {
    f.insert(f.end(), {0x22, 0x03});
  } else {
    f.insert(f.end(), {0x00, 0x22, 0x00, 0x03});
  }
  f.push_back(control);
  if (n > 0) {
    Put16(&f, 0);
    f.insert(f.end(), info, info + n);
  }
  if (f.size() + 2 > 255) return;
  f[1] = static_cast<unsigned char>(f.size() + 2);
  const size_t h = twoByte ? 6 : 8;
  if (n > 0) {
    const uint16_t hcs = crc16(f.data(), static_cast<int>(h));
    f[h] = static_cast<unsigned char>(hcs >> 8);
    f[h + 1] = static_cast<unsigned char>(hcs);
  }
  Put16(&f, crc16(f.data(), static_cast<int>(f.size())));
  line->push_back(0x7E);
  line->insert(line->end(), f.begin(), f.end());
  line->push_back(0x7E);
}

// `head` and then the bytes as the information field of a GET response in
// segments of at most 200 bytes, appended to the line.
inline void Response(std::deque<unsigned char>* line, uint32_t type, std::vector<uint8_t> head, const uint8_t* data,
                     size_t size) {
  head.insert(head.end(), data, data + size);
  for (size_t at = 0; at < head.size(); at += 200) {
    const size_t n = std::min<size_t>(200, head.size() - at);
    Frame(line, type, 0x10, head.data() + at, n, at + n < head.size());
  }
}

}  // namespace hdlcline
