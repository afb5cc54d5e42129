// The answer blocks a Pelvar fuzz target feeds a programming-mode reader:
// the input split at zero bytes, each part framed STX .. ETX (EOT before
// the last) with a valid block check, so that the decoders are reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

// With ackAfterFirst a lone ACK follows the first block (the answer to a
// write command the reader sends after its first read).
inline std::deque<unsigned char> AnswerBlocks(const uint8_t* data, size_t size, bool ackAfterFirst = false) {
  std::deque<unsigned char> line;
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i < size && data[i] != 0) continue;
    const bool last = i >= size;
    line.push_back(2);
    unsigned char check = 0;
    for (size_t k = start; k < i; k++) {
      line.push_back(data[k]);
      check ^= data[k];
    }
    const unsigned char end = last ? 3 : 4;
    line.push_back(end);
    line.push_back(static_cast<unsigned char>(check ^ end));
    if (ackAfterFirst && start == 0) line.push_back(6);
    start = i + 1;
  }
  return line;
}
