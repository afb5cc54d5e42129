/*
 * Maps case in CP1251 bytes through two 256-entry tables built at compile time, and converts whole
 * texts to and from UTF-8 through iconv. The case functions index the tables byte by byte, so the
 * process locale plays no part. Each conversion direction keeps its own descriptor per thread, and
 * its callback decides what replaces the bytes iconv refuses. Between them the two callbacks carry
 * byte 0x98 there and back unchanged.
 */
#include "Cp1251.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace {

struct CaseTables {
  std::array<unsigned char, 256> upper{};
  std::array<unsigned char, 256> lower{};
};

constexpr CaseTables MakeCaseTables() {
  CaseTables t;
  // Every byte starts out mapped to itself, so whatever is not paired below passes through
  // unchanged.
  for (int i = 0; i < 256; ++i) t.upper[i] = t.lower[i] = static_cast<unsigned char>(i);
  auto pair = [&t](int low, int up) {
    t.upper[low] = static_cast<unsigned char>(up);
    t.lower[up] = static_cast<unsigned char>(low);
  };
  for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 0x20);
  for (int c = 0xE0; c <= 0xFF; ++c) pair(c, c - 0x20);  // а..я -> А..Я
  // Letters outside the main blocks: ё, and the Serbian, Macedonian,
  // Ukrainian and Belarusian ones.
  constexpr int kOther[][2] = {{0xB8, 0xA8}, {0x90, 0x80}, {0x83, 0x81}, {0x9A, 0x8A},
                               {0x9C, 0x8C}, {0x9D, 0x8D}, {0x9E, 0x8E}, {0x9F, 0x8F},
                               {0xA2, 0xA1}, {0xBC, 0xA3}, {0xB4, 0xA5}, {0xBA, 0xAA},
                               {0xBF, 0xAF}, {0xB3, 0xB2}, {0xBE, 0xBD}};
  for (const auto& p : kOther) pair(p[0], p[1]);
  return t;
}

constexpr CaseTables kCase = MakeCaseTables();

// One iconv descriptor per thread and direction: descriptors keep state and
// must not be shared.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  }
  ~Converter() { iconv_close(cd_); }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in` as far as it goes; calls onError(pos) at a byte iconv
  // refuses, which appends its replacement and returns how many bytes to skip.
  template <class OnError>
  std::string Run(std::string_view in, OnError onError) {
    std::string out;
    out.reserve(in.size() * 2 + 16);
    // The descriptor outlives the call, so state left by an earlier text is cleared first.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    size_t pos = 0;
    char buf[1024];
    while (pos < in.size()) {
      char* src = const_cast<char*>(in.data() + pos);
      size_t left = in.size() - pos;
      char* dst = buf;
      size_t room = sizeof buf;
      size_t rc = iconv(cd_, &src, &left, &dst, &room);
      // Saved at once: the append below may allocate and change errno.
      int err = errno;
      out.append(buf, static_cast<size_t>(dst - buf));
      pos = in.size() - left;
      if (rc != static_cast<size_t>(-1)) break;
      // A full buffer is no error: `pos` already stands after the bytes consumed, and the next
      // round goes on from there.
      if (err == E2BIG) continue;
      // The callback must return at least 1, or the loop would meet the same byte forever.
      pos += onError(out, in, pos);  // EILSEQ or EINVAL (cut sequence)
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
  }

 private:
  iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at `s` and its code point, or 0.
size_t Utf8Seq(std::string_view s, uint32_t* cp) {
  auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  uint32_t v;
  if (c < 0x80) { *cp = c; return 1; }
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; v = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; v = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; v = c & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values above U+10FFFF, which the bit patterns alone let
  // through.
  if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
    return 0;
  *cp = v;
  return n;
}

}  // namespace

unsigned char Cp1251Upper(unsigned char c) { return kCase.upper[c]; }
unsigned char Cp1251Lower(unsigned char c) { return kCase.lower[c]; }

char* Cp1251StrUpper(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = static_cast<char>(kCase.upper[static_cast<unsigned char>(*p)]);
  return text;
}

char* Cp1251StrLower(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = static_cast<char>(kCase.lower[static_cast<unsigned char>(*p)]);
  return text;
}

// Neither pointer may be NULL. The result is the difference of the upper-cased bytes, taken as
// unsigned: "ab" against "A" gives 0x42 - 0 = 66.
int Cp1251StrICmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    int d = kCase.upper[*x] - kCase.upper[*y];
    if (d != 0 || *x == 0) return d;
  }
}

std::string Cp1251ToUtf8(std::string_view text) {
  thread_local Converter conv("UTF-8", "CP1251");
  return conv.Run(text, [](std::string& out, std::string_view in, size_t pos) -> size_t {
    unsigned char c = static_cast<unsigned char>(in[pos]);  // only 0x98 has no letter
    // Two-byte UTF-8 of the byte's own number: 0x98 gives C2 98.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return 1;
  });
}

std::string Utf8ToCp1251(std::string_view text) {
  thread_local Converter conv("CP1251", "UTF-8");
  return conv.Run(text, [](std::string& out, std::string_view in, size_t pos) -> size_t {
    uint32_t cp = 0;
    size_t n = Utf8Seq(in.substr(pos), &cp);
    out += cp == 0x98 && n == 2 ? '\x98' : '?';
    // A well-formed character is skipped whole and leaves one '?'; otherwise one byte is skipped
    // and decoding resumes at the next.
    return n ? n : 1;
  });
}
