// Synthetic identification images of OE-22 correctors (ЛА and ДМ), laid out
// as the corrector writes them, for the decoder's tests and the dialog's.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace oe22test {

// A date and time of UTC.
inline uint32_t Utc(int y, int mo, int d, int h, int mi) {
  struct tm f {};
  f.tm_year = y - 1900;
  f.tm_mon = mo - 1;
  f.tm_mday = d;
  f.tm_hour = h;
  f.tm_min = mi;
  return static_cast<uint32_t>(timegm(&f));
}


// The corrector's float of a value: m x 2^(e - 87), m with bit 23 set.
inline uint32_t Oe22Word(double v) {
  if (v == 0) return 0;
  int x;
  const double f = std::frexp(std::fabs(v), &x);  // f in [0.5, 1)
  const uint32_t m = static_cast<uint32_t>(std::ldexp(f, 24));
  return static_cast<uint32_t>(x + 63) << 25 | (v < 0 ? 1u << 24 : 0u) | m;
}

class ImageBuilder {
 public:
  ImageBuilder() : img_(2432, 0) {
    for (int i = 1410; i < 2432; ++i) img_[static_cast<size_t>(i)] = 0xFF;  // free event slots
  }
  void Byte(int off, unsigned char b) { img_[static_cast<size_t>(off)] = b; }
  void Float(int off, double v) { Word(off, Oe22Word(v)); }
  void Word(int off, uint32_t w) {
    for (int i = 0; i < 4; ++i) Byte(off + i, static_cast<unsigned char>(w >> (8 * i)));
  }
  void Bytes(int off, std::initializer_list<unsigned char> b) {
    for (unsigned char c : b) Byte(off++, c);
  }
  // A text of the display alphabet given as codes, padded with blanks (42).
  void Koi7(int off, int n, std::initializer_list<unsigned char> codes) {
    int i = 0;
    for (unsigned char c : codes) Byte(off + i++, c);
    for (; i < n; ++i) Byte(off + i, 42);
  }
  // An event record: code, ended, start and end as month, day, hour, minute (BCD).
  void Event(int ring, int slot, int code, bool ended, std::initializer_list<unsigned char> start,
             std::initializer_list<unsigned char> end = {0, 0, 0, 0}) {
    const int off = ring + 10 * slot;
    Byte(off, static_cast<unsigned char>((ended ? 0x80 : 0) | (code / 10)));
    Byte(off + 1, static_cast<unsigned char>(code % 10));
    Bytes(off + 2, start);
    Bytes(off + 6, end);
  }
  void FreeEvents(int ring) {
    for (int i = ring; i < ring + 510; ++i) Byte(i, 0xFF);
  }
  // A gas record: date (BCD), density, CO2, N2 and, in the ЛА form, the
  // atmospheric pressure word.
  void Gas(int off, std::initializer_list<unsigned char> date, double density, double co2, double n2,
           const uint32_t* atm = nullptr) {
    Bytes(off, date);
    Float(off + 4, density);
    Float(off + 8, co2);
    Float(off + 12, n2);
    if (atm) Word(off + 16, *atm);
  }
  const std::vector<unsigned char>& bytes() const { return img_; }

 private:
  std::vector<unsigned char> img_;
};

constexpr int kAlarms = 1410, kAbnormal = 1922;

// An ЛА corrector "1234" with two flowmeters: see the decoder's tests.
inline ImageBuilder LaImage() {
  ImageBuilder b;
  b.Byte(1, 0x80);
  b.Float(20, 2.5);
  b.Bytes(84, {0x78, 0x56, 0x34, 0x12});
  b.Koi7(162, 32, {16, 1, 16, 42, 4, 1, 8});  // OAO ГAЗ
  b.Koi7(194, 16, {12, 16, 20, 6, 13, 30, 15, 29, 42, 32});  // KOTEЛЬHЯ 1
  b.Koi7(210, 16, {12, 16, 20, 6, 13, 30, 15, 29, 42, 33});  // KOTEЛЬHЯ 2
  b.Bytes(260, {'1', '2', '3', '4'});
  const uint32_t atm = Oe22Word(0.125), atm0 = Oe22Word(0.078125), noAtm = 0x7F000000;  // bit 23 clear
  b.Gas(354, {0x06, 0x30, 0x08, 0x00}, 0.6875, 1.5, 2.25, &atm);
  b.Byte(381, 0xA7);
  b.Byte(382, 'M');
  b.Gas(384 + 0 * 20, {0x12, 0x31, 0x09, 0x00}, 0.75, 1.0, 3.0, &atm0);
  b.Gas(384 + 1 * 20, {0x06, 0x15, 0x10, 0x30}, 0.703125, 0.5, 1.25, &noAtm);
  b.Gas(384 + 2 * 20, {0x06, 0x30, 0x08, 0x00}, 0.6875, 1.5, 2.25, &atm);
  // Alarms: slot 0 free, so the newest is slot 50.
  b.Event(kAlarms, 50, 20, false, {0x06, 0x30, 0x07, 0x00});
  b.Event(kAlarms, 49, 0, true, {0x12, 0x31, 0x22, 0x00}, {0x01, 0x02, 0x03, 0x00});
  b.Event(kAlarms, 48, 125, false, {0x06, 0x01, 0x10, 0x00});
  // Abnormal situations: slots 0 and 1, slot 2 free.
  b.Event(kAbnormal, 0, 73, false, {0x06, 0x28, 0x00, 0x00});
  b.Event(kAbnormal, 1, 41, true, {0x06, 0x29, 0x10, 0x00}, {0x06, 0x29, 0x11, 0x30});
  return b;
}

// A ДМ corrector "5678" with two flowmeters and one gas record in its ring.
inline ImageBuilder DmImage() {
  ImageBuilder b;
  b.Byte(1, 0x80);
  b.Koi7(256, 32, {22, 1, 2, 18, 6, 12, 1});  // ФAБPEKA
  b.Koi7(288, 16, {23, 16, 15, 1, 42, 32});  // XOHA 1
  b.Koi7(304, 16, {23, 16, 15, 1, 42, 33});  // XOHA 2
  b.Bytes(322, {'5', '6', '7', '8'});
  b.Gas(354, {0x06, 0x30, 0x08, 0x00}, 0.6875, 1.5, 2.25);
  b.Byte(381, 0xE0);
  b.Byte(382, 'M');
  b.Gas(384, {0x05, 0x01, 0x00, 0x00}, 0.75, 0.25, 0.5);
  b.Event(kAbnormal, 0, 92, false, {0x06, 0x30, 0x11, 0x15});
  return b;
}

}  // namespace oe22test
