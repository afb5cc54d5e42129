// Sample blocks for the codec tests: each kind of content the pipeline has a
// stage for.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace codec_corpus {

using Bytes = std::vector<uint8_t>;

// English-like text with capitals, blanks and line feeds.
inline Bytes Text(size_t n, uint32_t seed = 1) {
  static const char* kWords[] = {"the", "and", "he", "she", "have", "was", "is", "for", "you",
                                 "with", "that", "there", "where", "when", "other", "weather",
                                 "house", "mother", "then", "them", "these", "it", "of", "a"};
  std::mt19937 rng(seed);
  std::string s;
  bool start = true;
  while (s.size() < n) {
    std::string w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
    if (start) w[0] = char(w[0] - 32);
    s += w;
    start = rng() % 9 == 0;
    s += start ? (rng() % 3 ? ".\n" : ". ") : " ";
  }
  return Bytes(s.begin(), s.begin() + long(n));
}

inline Bytes Random(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Runs of equal bytes of every length, including very long ones.
inline Bytes Runs(size_t n, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) b.insert(b.end(), rng() % 4 ? 1 + rng() % 20 : rng() % 5000, uint8_t(rng() % 6 + 252));
  b.resize(n);
  return b;
}

// Machine-code-like bytes with near calls (0xE8 and a small relative target).
inline Bytes X86(size_t n, uint32_t seed = 4) {
  std::mt19937 rng(seed);
  static const uint8_t kOps[] = {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x83, 0xC4, 0x5D, 0xC3, 0x50, 0x6A};
  Bytes b;
  while (b.size() < n) {
    if (rng() % 6 == 0) {
      const int32_t target = int32_t(rng() % 50000) - 10000;  // mostly forward
      b.push_back(0xE8);
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(target) >> (8 * i)));
    } else {
      b.push_back(kOps[rng() % sizeof kOps]);
    }
  }
  b.resize(n);
  return b;
}

// 16-bit little-endian sound samples.
inline Bytes Samples(size_t n) {
  Bytes b(n);
  for (size_t j = 0; 2 * j + 1 < n; ++j) {
    const int16_t s = int16_t(9000 * std::sin(double(j) / 23) + 3000 * std::sin(double(j) / 7));
    b[2 * j] = uint8_t(s);
    b[2 * j + 1] = uint8_t(uint16_t(s) >> 8);
  }
  return b;
}

// The 13-byte-record layout: marker words at 40 and 80, records from 2,320 on.
inline Bytes Records(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < 2320 && i < n; ++i) b[i] = uint8_t(i % 7);
  const uint32_t a = 0x09A00000, c = 0x03A00505;
  memcpy(b.data() + 40, &a, 4);
  memcpy(b.data() + 80, &c, 4);
  for (size_t i = 2320; i < n; ++i) {
    const size_t rec = (i - 2320) / 13, col = (i - 2320) % 13;
    b[i] = uint8_t(col < 4 ? rec >> (8 * col) : col * 17 + rec / 50);
  }
  return b;
}

}  // namespace codec_corpus
