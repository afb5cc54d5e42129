// The ЦBase parameter table, its number formats, the object ids and the
// frame helpers.
#include <cmath>
#include <cstring>

#include "Zavek.h"
#include "times.h"

// number, format, options, size, code, per object, span, kind, unit, name
const CBaseParam CBaseParams[kParamRows + 1] = {
    {0, 0x02, OPT_WIDE_INDEX, 8, 0, 1, 1, 0, nullptr, ""},
    {1, 0x01, 0, 4, 1, 1, 1, 1, nullptr, ""},
    {2, 0x01, 0, 4, 2, 1, 1, 5, nullptr, ""},
    {3, 0x02, 0, 8, 3, 1, 1, 5, nullptr, ""},
    {4, 0x17, 0, 4, 4, 1, 1, 5, nullptr, ""},
    {5, 0x06, 0, 6, 0, 1, 1, 7, "s", "Системное время"},
    {21, 0x01, 0, 4, 21, 1, 1, 4, nullptr, "Прогноз потребления на конец п/ч"},
    {23, 0x71, 0, 4, 23, 1, 1800, 1, nullptr, "Учет за 30мин"},
    {24, 0x71, 0, 4, 24, 1, 86400, 1, nullptr, "Учет за сутки"},
    {25, 0x71, 0, 4, 25, 1, 86400, 1, nullptr, "Учет за сутки, Зона1"},
    {26, 0x71, 0, 4, 26, 1, 86400, 1, nullptr, "Учет за сутки, Зона2"},
    {27, 0x71, 0, 4, 27, 1, 86400, 1, nullptr, "Учет за сутки, Зона3"},
    {28, 0x71, 0, 4, 28, 1, 86400, 1, nullptr, "Учет за сутки, Зона4"},
    {29, 0x21, 0, 4, 29, 1, 1, 1, nullptr, "Учет за месяц"},
    {30, 0x21, 0, 4, 30, 1, 1, 1, nullptr, "Учет за месяц, Зона1"},
    {31, 0x21, 0, 4, 31, 1, 1, 1, nullptr, "Учет за месяц, Зона2"},
    {32, 0x21, 0, 4, 32, 1, 1, 1, nullptr, "Учет за месяц, Зона3"},
    {33, 0x21, 0, 4, 33, 1, 1, 1, nullptr, "Учет за месяц, Зона4"},
    {34, 0x31, 0, 4, 34, 1, 1, 1, nullptr, "Учет за квартал"},
    {35, 0x31, 0, 4, 35, 1, 1, 1, nullptr, "Учет за квартал, Зона1"},
    {36, 0x31, 0, 4, 36, 1, 1, 1, nullptr, "Учет за квартал, Зона2"},
    {37, 0x31, 0, 4, 37, 1, 1, 1, nullptr, "Учет за квартал, Зона3"},
    {38, 0x31, 0, 4, 38, 1, 1, 1, nullptr, "Учет за квартал, Зона4"},
    {43, 0x01, 0, 4, 43, 1, 1, 4, nullptr, "Скользящая мощность"},
    {49, 0x71, OPT_WIDE_INDEX, 4, 0, 48, 86400, 2, nullptr, "Суточный график"},
    {50, 0x04, 0, 1, 50, 1, 1, 8, nullptr, ""},
    {51, 0x71, 0, 4, 51, 1, 86400, 5, nullptr, ""},
    {52, 0x01, 0, 4, 0, 1, 1, 3, nullptr, ""},
    {53, 0x71, OPT_WIDE_INDEX, 4, 49, 1, 1800, 6, nullptr, ""},
    {54, 0x04, 0, 1, 54, 1, 1, 8, nullptr, ""},
    {55, 0x71, OPT_WIDE_INDEX, 4, 56, 1, 180, 9, nullptr, ""},
    {56, 0x71, 0, 4, 0, 10, 1800, 255, nullptr, ""},
    {103, 0x01, 0, 4, 103, 1, 1, 5, nullptr, "Показание счетного механизма"},
    {105, 0x00, 0, 4, 105, 1, 1, 5, nullptr, "Учет суммарный"},
    {108, 0x02, 0, 8, 108, 1, 1, 5, nullptr, "Телеметрия"},
    {0xFFFF, 0, 0, 0, 0, 0, 0, 0, nullptr, ""},
};

// Scans up to the 0xFFFF row that ends the table. The result is an index into CBaseParams, not a
// parameter number, and callers must test for -1 before indexing with it.
short ParIndex(int number) {
  for (short i = 0; CBaseParams[i].number != 0xFFFF; ++i)
    if (CBaseParams[i].number == number) return i;
  return -1;
}

// The period of one stored value as the kernel's time functions take it: a small code or a length
// in seconds, 0 for a row without one. Row 23 gives 1800. Row 49 gives 86400 / 48 = 1800, the step
// inside its graph, so the session code uses 1 for it instead, as its requests count days.
int PeriodCode(const CBaseParam& row) {
  switch (row.format & 0x70) {
    case 0x10: return 1;
    case 0x20: return 2;
    case 0x30: return 3;
    case 0x70: {
      const uint32_t seconds = row.perObject ? row.span / row.perObject : 0;
      // A day in seconds becomes 1, the same code the 0x10 formats give.
      return seconds == 86400 ? 1 : static_cast<int>(seconds);
    }
    default: return 0;
  }
}

// Widens a three-byte float, lowest byte first, to the bits of a 32-bit one: sign and exponent in
// b[2], 15 mantissa bits in b[1] and b[0]. Adding 62 rebiases the exponent: 00 40 42 gives 66 + 62
// = 128 and mantissa 0x400000, so 0x40400000, which is 3.0.
uint32_t Flt3ToFloat(const unsigned char* b) {
  // The sum reaches 765 (3 * 255) only when all three bytes are 0xFF: no value. A converted number
  // never has these bits, as its exponent field ends at 127 + 62 = 189.
  if (b[0] + b[1] + b[2] == 765) return 0xFFFFFFFFu;
  // Without this case three zero bytes would get exponent field 62 and come out as 2^-65, not 0.
  if (b[0] == 0 && b[1] == 0 && b[2] == 0) return 0;
  return (uint32_t{b[2] & 0x80u} << 24) | (uint32_t((b[2] & 0x7Fu) + 62) << 23) | (uint32_t{b[1] & 0x7Fu} << 16) |
         (uint32_t{b[0]} << 8);
}

float Flt3Value(const unsigned char* b) {
  const uint32_t bits = Flt3ToFloat(b);
  float v;
  memcpy(&v, &bits, sizeof v);
  return v;
}

// Compares bits because the marker is a NaN, which equals nothing, itself included.
bool NoValue(float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits == 0xFFFFFFFFu;
}

// Unpacks `objects` times perObject elements and returns the bytes written, or -1 for an unknown
// parameter, a negative count, short data or a short output. After -1 the output may already hold
// the earlier elements.
int DecodeValues(void* out, size_t outSize, const unsigned char* data, int avail, int param, int objects) {
  const short i = ParIndex(param);
  if (i < 0 || objects < 0) return -1;
  const CBaseParam& row = CBaseParams[i];
  unsigned char* o = static_cast<unsigned char*>(out);
  // The distance between output elements: the row's size, except for counted elements, which are
  // packed one after another.
  size_t step = row.size;
  size_t w = 0;
  int r = 0;
  const int elements = row.perObject * objects;
  for (int e = 0; e < elements; ++e) {
    const int enc = row.format & 0x0F;
    int take = 0;  // bytes read from the data
    size_t put = 0;  // bytes written to the output
    switch (enc) {
      case ENC_INT32: take = 4; put = 4; break;
      case ENC_FLT3: take = 3; put = 4; break;
      case ENC_FLT3_4: take = 7; put = 8; break;
      case ENC_FLT3_1: take = 4; put = 5; break;
      case ENC_COUNTED:
        if (r >= avail) return -1;
        // The count byte is copied along with what it counts: a count of 5 takes and puts 6 bytes.
        take = data[r] + 1;
        put = static_cast<size_t>(take);
        step = put;
        break;
      default: take = row.size; put = row.size; break;
    }
    // Checked before anything is written. The larger of the two sizes counts, since the memset
    // fills `step` bytes and the decoding writes `put`.
    if (r + take > avail || w + std::max(step, put) > outSize) return -1;
    unsigned char* dst = o + w;
    memset(dst, 0, step);
    const unsigned char* src = data + r;
    switch (enc) {
      case ENC_INT32: {
        // Assembled unsigned, lowest byte first, so that the top byte's shift cannot overflow a
        // signed int; the integer is then stored as a float.
        const int32_t v = static_cast<int32_t>(uint32_t{src[0]} | uint32_t{src[1]} << 8 | uint32_t{src[2]} << 16 |
                                               uint32_t{src[3]} << 24);
        const float f = static_cast<float>(v);
        memcpy(dst, &f, 4);
        break;
      }
      case ENC_FLT3:
      case ENC_FLT3_4:
      case ENC_FLT3_1: {
        const uint32_t bits = Flt3ToFloat(src);
        memcpy(dst, &bits, 4);
        // The bytes after the three-byte float follow it unchanged: four for ENC_FLT3_4, one for
        // ENC_FLT3_1, none for ENC_FLT3.
        memcpy(dst + 4, src + 3, static_cast<size_t>(take - 3));
        break;
      }
      default: memcpy(dst, src, static_cast<size_t>(take)); break;
    }
    r += take;
    w += step;
  }
  return static_cast<int>(w);
}

// ---- object ids

int Symb2Int(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Letters start at 11, so 10 stands for no symbol. Lower case fails here; CalcInd raises it
  // first.
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  return -1;
}

// Reads up to five symbols as a base-40 number, raising `text` to upper case in place: "108" gives
// 1 * 1600 + 0 * 40 + 8 = 1608. Longer text or a foreign symbol gives 0, which "0" gives as well.
uint32_t CalcInd(char* text) {
  const size_t n = strlen(text);
  if (n >= 6) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    const int d = Symb2Int(text[i]);
    if (d < 0) return 0;
    v = v * 40 + static_cast<uint32_t>(d);
  }
  return v;
}

// Packs parameter, object and kind into one job id: 108, object 1, kind 0 give 1608 * 400 + 4 +
// 1000 = 644204. The index must stay below 100, or it runs into the next parameter's ids; kind is
// 0 or 1, the bit the decoders mask off.
uint32_t CalcMemInd(int param, int index, int kind) {
  char text[16];
  snprintf(text, sizeof text, "%d", param);
  return static_cast<uint32_t>(kind) + CalcInd(text) * 400 + static_cast<uint32_t>(index) * 4 + 1000;
}

int MemInd2Index(uint32_t m) { return static_cast<int>((((m & ~1u) - 1000) / 4) % 100); }

// Undoes CalcMemInd for numbers of up to three digits: 644204 gives b = 160801, whose 160000s are
// the hundreds (1) and c = 8 the rest, so 108.
int MemInd2Reg(uint32_t m) {
  const uint32_t b = ((m & ~1u) - 1000) / 4;
  const uint32_t c = (b / 100) % 1600;
  return static_cast<int>((b / 160000) * 100 + (c / 40) * 10 + c % 40);
}

// ---- helpers

unsigned char EvenParity(unsigned char c) {
  // Sets bit 7 when the low seven bits hold an odd number of ones: 'O' (0x4F, five ones) becomes
  // 0xCF, while 0x03 stays as it is.
  return __builtin_parity(c & 0x7F) ? static_cast<unsigned char>(c | 0x80) : static_cast<unsigned char>(c & 0x7F);
}

const char* Pass(const char* text) {
  while (*text >= '0' && *text <= '9') ++text;
  return text;
}

// Adds bytes 3 to L + 1 modulo 256; the start, terminal and length bytes stay out of it. The sum's
// own place is L + 2, so L = 9 covers bytes 3 to 10 and the sum goes to 11.
uint8_t FrameSum(const unsigned char* frame, int L) {
  unsigned s = 0;
  for (int i = 3; i <= L + 1; ++i) s += frame[i];
  return static_cast<uint8_t>(s);
}

bool BuildRead(unsigned char out[12], int term, const CBaseParam& row, int archiveIndex, int firstObject, int count,
               uint8_t sequence) {
  uint8_t code = row.code;
  // A wide index spends the code byte on its high half: 300 (0x012C) sends code 1 and index byte
  // 0x2C, and the row's own code is not used. Other rows with a period reach back 255 at most.
  if (row.options & OPT_WIDE_INDEX) {
    if (archiveIndex > 0xFFFF) return false;
    code = static_cast<uint8_t>(archiveIndex >> 8);
  } else if (archiveIndex > 255 && PeriodCode(row) > 0) {
    return false;
  }
  if (archiveIndex < 0) {
    return false;
  }
  out[0] = 0x55;
  out[1] = static_cast<uint8_t>(term);
  // The length counts the bytes after itself, the sum included: 12 - 3 = 9.
  out[2] = 9;
  // Sent as one less than the number of objects, so `count` must be at least 1.
  out[3] = static_cast<uint8_t>(count - 1);
  out[4] = 0x12;
  out[5] = sequence;
  out[6] = 0;
  out[7] = row.kind;
  out[8] = code;
  out[9] = static_cast<uint8_t>(archiveIndex);
  out[10] = static_cast<uint8_t>(firstObject);
  out[11] = FrameSum(out, 9);
  return true;
}

void BuildSetClock(unsigned char out[18], int term, uint8_t sequence, uint32_t time) {
  int day, month, year, hour, minute, second;
  DT2DateAndTime(static_cast<int32_t>(ToLocal(time)), &day, &month, &year, &hour, &minute, &second, nullptr);
  const unsigned char f[18] = {0x55,
                               static_cast<uint8_t>(term),
                               15,
                               0,
                               0x13,
                               sequence,
                               0,
                               7,
                               5,
                               static_cast<uint8_t>(second),
                               1,
                               static_cast<uint8_t>(minute),
                               static_cast<uint8_t>(hour),
                               static_cast<uint8_t>(day),
                               static_cast<uint8_t>(month),
                               static_cast<uint8_t>(year - 2000),
                               0,
                               0};
  // The sum is taken after the copy, over bytes 3 to 16, and replaces the last 0.
  memcpy(out, f, 18);
  out[17] = FrameSum(out, 15);
}
