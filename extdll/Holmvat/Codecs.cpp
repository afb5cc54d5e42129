// Object ids, BCD and sum helpers, the quantity and scale tables and the
// status texts of the Alpha link.
#include <cstdio>
#include <cstring>

#include "Holmvat.h"
#include "TsError.h"
#include "times.h"

// ---- object ids

int Symb2Int(char c) {
  // Digits keep their own value, letters run from 11 to 36 and '.' follows at 37. That leaves 10,
  // 38 and 39 without a character, although CalcInd counts in base 40.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  if (c == '.') return 37;
  return -1;
}

char Int2Symb(int d) {
  if (d >= 0 && d <= 9) return static_cast<char>('0' + d);
  if (d >= 11 && d <= 36) return static_cast<char>('A' + d - 11);
  if (d == 37) return '.';
  // Reached for 10, 38 and 39, which can turn up when MemInd2Name takes apart an id that CalcInd
  // did not build.
  return '_';
}

// Each character shifts the value by one base-40 place: "1A" gives 1 * 40 + 11 = 51. The answer 0
// is ambiguous, since an empty text and "0" give it as well as a refused text.
uint32_t CalcInd(char* text) {
  const size_t n = strlen(text);
  if (n >= 6) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    // Writes into the caller's buffer, so a string literal must not be passed. A refused text may
    // already be partly upper-cased.
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    const int d = Symb2Int(text[i]);
    if (d < 0) return 0;
    v = v * 40 + static_cast<uint32_t>(d);
  }
  return v;
}

uint32_t CalcMemInd(uint32_t code, int index, int flag) {
  char text[16];
  snprintf(text, sizeof text, "%X", code);
  // Code 0x1A, index 2, flag 1 gives 1 + 51 * 400 + 8 + 1000 = 21409. The index must stay below
  // 100, or it runs into the next code's ids. 1000 and the other terms are multiples of 4, which
  // leaves bit 0 to the flag. Codes of up to four hex digits fit easily in 32 bits.
  return static_cast<uint32_t>(flag) + CalcInd(text) * 400u + static_cast<uint32_t>(index) * 4u + 1000u;
}

namespace {

// Undoes CalcMemInd down to the CalcInd value: 21409 loses its flag, 21408 - 999 = 20409, shifted
// right by 2 is 5102, and dividing by 100 drops the index and leaves 51. The subtraction is
// unsigned, so the id must be at least 1000.
uint32_t KeyPart(uint32_t id) { return (((id & ~1u) - 999u) >> 2) / 100u; }

}  // namespace

// The remainders come out lowest digit first and are therefore copied in reverse. The loop body
// runs once even for key 0, which gives "0" and not an empty text.
char* MemInd2Name(uint32_t id, char* out) {
  uint32_t k = KeyPart(id);
  char digits[8];
  int n = 0;
  do {
    digits[n++] = Int2Symb(static_cast<int>(k % 40));
    k /= 40;
  } while (k && n < 7);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
  return out;
}

// The name's letters count from 10 here, not from 11 as in Symb2Int, so 21409 becomes "1A" and
// then 26. The first character that is no hex digit ends the reading, and the value so far is
// returned.
uint32_t MemInd2Reg(uint32_t id) {
  char text[8];
  MemInd2Name(id, text);
  uint32_t v = 0;
  for (const char* c = text; *c; ++c) {
    const int d = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// KeyPart drops the old index and the archive bit is put back at the end: 21409 with index 0 gives
// (0 + 5100) * 4 + 1000 = 21400, then 21401.
uint32_t MemIndReduce(uint32_t id, int index) {
  return ((static_cast<uint32_t>(index) + KeyPart(id) * 100u) * 4u + 1000u) | (id & 1u);
}

// ---- codecs

int64_t Bcd2Int64(const unsigned char* bytes, int n) {
  // Each byte adds two decimal digits, so 12 34 gives 1234. Up to nine bytes (18 digits) fit the
  // result. Nibbles above 9 are not refused here, unlike in BcdFields.
  int64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 100 + (bytes[i] >> 4) * 10 + (bytes[i] & 0x0F);
  return v;
}

unsigned char Byte2BCD(int v) {
  if (v < 0 || v > 99) throw TsError("Byte2BCD() bad argument");
  // The tens go to the high nibble and the units to the low one: 47 becomes 0x47.
  return static_cast<unsigned char>((v / 10) << 4 | (v % 10));
}

namespace {

// On false, the fields before the bad byte are already written, so the caller must drop the whole
// output.
bool BcdFields(const unsigned char* bytes, int n, int* out) {
  for (int i = 0; i < n; ++i) {
    if ((bytes[i] >> 4) > 9 || (bytes[i] & 0x0F) > 9) return false;
    out[i] = (bytes[i] >> 4) * 10 + (bytes[i] & 0x0F);
  }
  return true;
}

bool ValidDate(int yy, int month, int day) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes kDays. February stands there with 29 days, and
  // the leap-year test below settles that day.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const int year = FullYear(yy);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day <= 28 || leap;
}

}  // namespace

uint32_t BcdTime(const unsigned char* bytes) {
  int f[6];
  if (!BcdFields(bytes, 6, f)) return 0;
  // BcdDate has no such test, as a zero month already fails ValidDate.
  if (!f[0] && !f[1] && !f[2] && !f[3] && !f[4] && !f[5]) return 0;
  // Only upper limits are needed, because BcdFields yields 0..99. Callers cannot tell an unset
  // time from an invalid one: both are 0.
  if (!ValidDate(f[0], f[1], f[2]) || f[3] > 23 || f[4] > 59 || f[5] > 59) return 0;
  return MakeSec(f[0], f[1], f[2], f[3], f[4], f[5]);
}

uint32_t BcdDate(const unsigned char* bytes) {
  int f[3];
  if (!BcdFields(bytes, 3, f) || !ValidDate(f[0], f[1], f[2])) return 0;
  return MakeSec(f[0], f[1], f[2], 0, 0, 0);
}

// The two buffers must not overlap: reversing in place would overwrite bytes that are still to be
// read.
void ReverseBytes(const unsigned char* src, unsigned char* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}

// The sum is kept modulo 256: FF and 02 give 01.
unsigned char ByteSum(const unsigned char* bytes, int n) {
  unsigned s = 0;
  for (int i = 0; i < n; ++i) s += bytes[i];
  return static_cast<unsigned char>(s);
}

// Expects a 7-bit character, as bit 7 is set but not cleared. 'A' (41h, two one bits) stays as it
// is; 'C' (43h, three) becomes C3h.
char EvenParity(char c) {
  const auto b = static_cast<unsigned char>(c);
  return static_cast<char>((__builtin_popcount(b) & 1) ? (b | 0x80) : b);
}

const char* Pass(const char* text) {
  while (*text >= '0' && *text <= '9') ++text;
  return text;
}

// ---- quantities

const AlphaQuantity kQuantities[kQuantityRows] = {
    {0, 0, "", "(не использ)"},
    {1, 1, "kVAR", "Quadrant1 VARh"},
    {2, 2, "kVAR", "Quadrant2 VARh"},
    {3, 3, "kVA", "kVAh delivered (Q1+Q2)"},
    {4, 4, "kVAR", "Quadrant3 VARh"},
    {5, 8, "kVAR", "Quadrant4 VARh"},
    {6, 9, "kVAR", "VARh (Q1+Q4)"},
    {7, 12, "kVAR", "kVAh received"},
    {8, 16, "kVAR", "kVAh delivered"},
    {9, 32, "kVAR", "kVAh received"},
    {10, 64, "kW", "kWh received"},
    {11, 66, "kVA", "kVAh received (based on kVARh, Q2"},
    {12, 68, "kVA", "kVAh received (based on kVARh, Q3"},
    {13, 70, "kVA", "kVAh received (based on kVARh, Q2 & Q3"},
    {14, 76, "kVAR", "kVARh based on kVAh, Q2 & Q3"},
    {15, 128, "kW", "kWh delivered"},
    {16, 129, "kVA", "kVAh delivered (based on kVARh, Q1"},
    {17, 131, "kVAR", "kVARh based on kVAh, Q1 & Q4"},
    {18, 136, "kVA", "kVAh delivered (based on kVARh, Q4"},
    {19, 137, "kVA", "kVAh delivered (based on kVARh, Q1 & Q4"},
    {20, 255, nullptr, "unknown"},
};

// The result is never null, so callers use it unchecked. This needs the "unknown" row to stay last
// in the table.
const AlphaQuantity* FindQuantity(int code) {
  for (const AlphaQuantity& q : kQuantities)
    if (q.code == code) return &q;
  return &kQuantities[kQuantityRows - 1];
}

const char* QuantityUnit(int code) {
  // Only the "unknown" row has a null unit; it is turned into "" so that callers can use the text
  // directly.
  const char* unit = FindQuantity(code)->unit;
  return unit ? unit : "";
}

char* BlockName(char* out, size_t size, int code, int block) {
  snprintf(out, size, "block %d (%s)", block, FindQuantity(code)->name);
  return out;
}

// Apart from 1.0 these fractions have no exact binary form, so a product can miss the nearest
// double: 3 * 0.1 gives 0.30000000000000004, while 3 / 10 gives 0.3.
const double kScale[7] = {1.0, 0.1, 0.01, 0.001, 0.0001, 0.00001, 0.000001};

// ---- link constants

const int kBaudTable[6] = {300, 600, 1200, 2400, 4800, 9600};

const char* StatusText(int status, char* buf, size_t size) {
  static const char* const kTexts[16] = {
      "[00h] OK",
      "[01h] Bad CRC",
      "[02h] Communication lockout against this function",
      "[03h] Illegal command, syntax or length",
      "[04h] Framing error",
      "[05h] Timeout error (internal system error)",
      "[06h] Invalid password",
      "[07h] NAK received from computer",
      "[08h] Not implemented",
      "[09h] Not implemented",
      "[0Ah] Not implemented",
      "[0Bh] Request function is not allowed (PowerPlus function only)",
      "[0Ch] Request in process (PowerPlus only)",
      "[0Dh] Too busy to honor request (PowerPlus only)",
      "[0Eh] IEC Mode C communication disabled",
      "[0Fh]",
  };
  // buf stays untouched for the known codes, so callers must use the returned pointer and not buf.
  if (status >= 0 && status < 16) return kTexts[status];
  // Only the low byte is shown, so a negative status prints as its two's complement: -7 gives
  // "[F9h]".
  snprintf(buf, size, "[%02Xh]", static_cast<unsigned>(status) & 0xFF);
  return buf;
}
