// Check values and HDLC frames (see Checks.h).
#include "Checks.h"

namespace tk {
namespace {

// A reflected CRC-16 (the polynomial given reversed).
uint16_t Reflected(const std::string& bytes, uint16_t poly, uint16_t start, uint16_t out) {
  uint16_t crc = start;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ poly) : static_cast<uint16_t>(crc >> 1);
  }
  return static_cast<uint16_t>(crc ^ out);
}

}  // namespace

uint8_t Bcc(const std::string& bytes) {
  uint8_t x = 0;
  for (unsigned char b : bytes) x ^= b;
  return x;
}

uint16_t CrcX25(const std::string& bytes) { return Reflected(bytes, 0x8408, 0xFFFF, 0xFFFF); }
uint16_t CrcArc(const std::string& bytes) { return Reflected(bytes, 0xA001, 0, 0); }
uint16_t CrcModbus(const std::string& bytes) { return Reflected(bytes, 0xA001, 0xFFFF, 0); }

std::string Le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// ---- CRC-16/XMODEM

uint16_t CrcXmodem(const std::string& bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

std::string Be16(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

std::string HdlcAddress(uint32_t value, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>((value & 0x7F) << 1);
    value >>= 7;
  }
  out.back() = static_cast<char>(out.back() | 1);
  return out;
}

std::string HdlcFrame(const std::string& dest, const std::string& src, uint8_t control, const std::string& info,
                      bool segmented) {
  // Length: format (2), addresses, control, header check (with information),
  // information, frame check (2).
  const size_t len = 2 + dest.size() + src.size() + 1 + (info.empty() ? 0 : 2 + info.size()) + 2;
  std::string body;
  body += static_cast<char>(0xA0 | (segmented ? 0x08 : 0) | ((len >> 8) & 0x07));
  body += static_cast<char>(len & 0xFF);
  body += dest;
  body += src;
  body += static_cast<char>(control);
  if (!info.empty()) {
    body += Le16(CrcX25(body));
    body += info;
  }
  body += Le16(CrcX25(body));
  return "\x7E" + body + "\x7E";
}

}  // namespace tk
