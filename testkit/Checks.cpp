// Check values and HDLC frames (see Checks.h).
#include "Checks.h"

#include <cstdio>

namespace tk {
namespace {

// A reflected CRC-16 (the polynomial given reversed).
uint16_t Reflected(const std::string& bytes, uint16_t poly, uint16_t start, uint16_t out) {
  uint16_t crc = start;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The lowest bit leaves first, so each byte enters at the low end unshifted; this is the
    // mirror image of the loop in CrcXmodem.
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

// Summed in a wider type and masked at the end. A sum of 0x9F gives 0x1F, which `raised` turns
// into 0x3F; 0x20 and above stay as they are.
uint8_t BccSum(const std::string& bytes, bool raised) {
  unsigned sum = 0;
  for (unsigned char b : bytes) sum += b;
  const uint8_t check = static_cast<uint8_t>(sum & 0x7F);
  return raised && check < 0x20 ? static_cast<uint8_t>(check + 0x20) : check;
}

// The three checks differ only in polynomial, start and final exclusive-or. Empty input therefore
// gives 0 here and in CrcArc, but 0xFFFF in CrcModbus.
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
    // The top bit leaves first, so the byte is lined up with the high half of the register.
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

std::string Be16(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// `bytes` must be at least 1, since the last byte is marked at the end; value bits beyond 7 *
// bytes are dropped. Upper 1 and lower 0x10 in four bytes (0x4010) give 00 02 00 21.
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
  // The length has 11 bits, its top three here, so a frame must stay within 2047 bytes, flags not
  // counted. With one-byte addresses and no information it is 7: A0 07.
  body += static_cast<char>(0xA0 | (segmented ? 0x08 : 0) | ((len >> 8) & 0x07));
  body += static_cast<char>(len & 0xFF);
  body += dest;
  body += src;
  body += static_cast<char>(control);
  if (!info.empty()) {
    // Must come before the information is appended: this check covers only format to control.
    body += Le16(CrcX25(body));
    body += info;
  }
  // Covers everything so far, the header check included; the flags are added afterwards and stay
  // outside it.
  body += Le16(CrcX25(body));
  return "\x7E" + body + "\x7E";
}

// ---- ANSI C12.18 packets

uint16_t CrcC1218(const std::string& packet) {
  // The start value is made from the first two bytes, so a shorter packet has no CRC.
  if (packet.size() < 2) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(packet.data());
  // The register starts with the first two bytes complemented; every later
  // bit, then 16 zero bits, is shifted in at the top.
  uint16_t reg = static_cast<uint16_t>(((~p[1] & 0xFF) << 8) | (~p[0] & 0xFF));
  auto shift = [&reg](unsigned char octet) {
    for (int i = 0; i < 8; ++i) {
      // Read before the shift, which pushes this bit out.
      const bool carry = reg & 1;
      reg = static_cast<uint16_t>((reg >> 1) | ((octet >> i) & 1) << 15);
      if (carry) reg ^= 0x8408;
    }
  };
  for (size_t i = 2; i < packet.size(); ++i) shift(p[i]);
  // Message bits enter at the top and act only on reaching bit 0, so 16 more shifts are needed to
  // bring the last two bytes through.
  shift(0);
  shift(0);
  return static_cast<uint16_t>(~reg);
}

std::string C1218Packet(uint8_t identity, uint8_t control, uint8_t sequence, const std::string& data) {
  std::string p{static_cast<char>(0xEE), static_cast<char>(identity), static_cast<char>(control),
                static_cast<char>(sequence), static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
  p += data;
  // The CRC runs over the whole packet so far, from 0xEE to the last data byte.
  return p + Le16(CrcC1218(p));
}

// ---- NMEA 0183 and the power-line concentrator's envelope

uint8_t NmeaChecksum(const std::string& body) { return Bcc(body); }

std::string NmeaSentence(const std::string& body) {
  // Two digits and the terminating null; an 8-bit checksum never needs more.
  char hex[3];
  snprintf(hex, sizeof hex, "%02X", NmeaChecksum(body));
  return "$" + body + "*" + hex + "\r\n";
}

uint32_t Crc24(const std::string& bytes) {
  uint32_t crc = 0xB704CE;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // The bit shifted out lands in bit 24 of the wider register. The polynomial does not clear
      // it, hence the mask on return.
      if (crc & 0x1000000) crc ^= 0x864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string DaskoFrame(uint16_t from, uint16_t to, const std::string& payload) {
  std::string head = Le16(from) + Le16(to);
  // One byte holds the length, so a payload may have at most 255 bytes.
  head += static_cast<char>(payload.size() & 0xFF);
  const uint32_t crc = Crc24(head);
  std::string out{static_cast<char>(crc & 0xFF), static_cast<char>((crc >> 8) & 0xFF),
                  static_cast<char>((crc >> 16) & 0xFF)};
  unsigned sum = 0;
  for (unsigned char b : payload) sum += b;
  // The CRC covers only the header; the payload has just this sum. An empty payload wraps to 0xFF.
  return out + head + payload + static_cast<char>((sum - 1) & 0xFF);
}

std::string CbaseFrame(uint8_t terminal, const std::string& body) {
  unsigned sum = 0;
  for (unsigned char b : body) sum += b;
  // The length also counts the sum byte: body 01 02 is sent with length 3 and sum 3.
  std::string out{'\x55', static_cast<char>(terminal), static_cast<char>((body.size() + 1) & 0xFF)};
  return out + body + static_cast<char>(sum & 0xFF);
}

std::string PikCommand(const std::string& text) {
  auto even = [](unsigned char c) {
    int ones = 0;
    for (int i = 0; i < 7; ++i) ones += (c >> i) & 1;
    // '#' (0x23) has three ones and becomes 0xA3; ETX (0x03) has two and stays.
    return static_cast<char>(ones % 2 ? c | 0x80 : c & 0x7F);
  };
  std::string out;
  for (int i = 0; i < 3; ++i) out += even('#');
  unsigned char bcc = 0;
  for (unsigned char c : "\x02" + text + "\x03") {
    const char b = even(c);
    out += b;
    bcc ^= static_cast<unsigned char>(b);
  }
  // The check is sent as computed, without a parity bit of its own: empty text gives 0x82 ^ 0x03 =
  // 0x81.
  return out + static_cast<char>(bcc);
}

}  // namespace tk
