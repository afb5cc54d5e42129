// Parity of bytes on lines with software parity, and the checks drivers
// compute over frames.
#include "devface.h"

namespace {

// Sets and checks the parity bit of single bytes and computes checksums over frames. CheckParity
// first works the received byte into recvCheck in the way chosen by the device type, then tests
// and strips bit 7. The CRC functions stand alone, except that CalcCRC also serves CheckParity for
// type 5.
bool OddBits(unsigned char b) { return __builtin_popcount(b) & 1; }

}  // namespace

char SetParity(const char* byte, char parity) {
  auto b = static_cast<unsigned char>(*byte);
  if (parity != 'E' && parity != 'O') return static_cast<char>(b);
  const bool odd = OddBits(b & 0x7F);
  // The letter A, 0x41, has two bits set: 'E' leaves it as it is and 'O' gives 0xC1.
  const bool set = parity == 'E' ? odd : !odd;
  return static_cast<char>(set ? (b | 0x80) : (b & 0x7F));
}

void CalcCRC(unsigned short* crc, unsigned char byte) {
  unsigned int c = *crc ^ (static_cast<unsigned int>(byte) << 8);
  // Bits shifted above the 16th pile up in c but never reach the test, and the final cast drops
  // them.
  for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
  *crc = static_cast<unsigned short>(c);
}

uint16_t crc16(const unsigned char* data, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  crc = static_cast<uint16_t>(~crc);
  // With the bytes swapped, writing the high byte first puts the low CRC byte in front. No data
  // gives 0.
  return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

long crc_octets(const char* data, int n) {
  static const auto table = [] {
    struct {
      unsigned long v[256];
    } t{};
    for (unsigned long i = 0; i < 256; ++i) {
      unsigned long c = i << 16;
      for (int k = 0; k < 8; ++k) c = (c & 0x800000) ? (c << 1) ^ 0x864CFB : c << 1;
      t.v[i] = c & 0xFFFFFF;
    }
    return t;
  }();
  unsigned long crc = 0xB704CE;
  for (int i = 0; i < n; ++i)
    crc = ((crc << 8) ^ table.v[((crc >> 16) ^ static_cast<unsigned char>(data[i])) & 0xFF]) & 0xFFFFFF;
  return static_cast<long>(crc);
}

void Int2BCD4(unsigned long v, unsigned char out[4]) {
  // 12345678 gives the bytes 78 56 34 12 in hexadecimal; digits above the eighth are lost.
  for (int i = 0; i < 4; ++i) {
    const unsigned lo = v % 10;
    v /= 10;
    const unsigned hi = v % 10;
    v /= 10;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
}

int driver::CheckParity(char* byte) {
  const uint32_t type = curDev && curDev->plc ? curDev->plc->type : 0;
  uint16_t& check = recvCheck;
  switch (type) {
    case 1: case 7: case 13: case 36: case 119:
      // The byte counts as received, parity bit included, and with its sign: 0x80 adds 0xFF80.
      check = static_cast<uint16_t>(check + static_cast<int16_t>(static_cast<signed char>(*byte)));
      break;
    case 5:
      CalcCRC(&check, static_cast<unsigned char>(*byte));
      break;
    default:
      check = static_cast<uint16_t>(check ^ static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(*byte))));
      break;
  }
  if (parity == 'N') return 1;
  const bool odd = OddBits(static_cast<unsigned char>(*byte));
  *byte = static_cast<char>(*byte & 0x7F);
  return (parity == 'E' ? !odd : odd) ? 1 : 0;
}
