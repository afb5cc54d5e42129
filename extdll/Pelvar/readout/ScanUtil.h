// What the readout parsers share: lines of a data set, a bounded
// scanf-like field reader, number readers and the period function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace readout {

// The lines of a data set: runs of characters from 0x20 up; the control
// characters between them (CR, LF) are skipped. The text ends at its size,
// at a NUL, or at a line that begins with '!' or ETX.
class LineReader {
 public:
  LineReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  // The next line and its offset; false at the end.
  bool Next(std::string_view* line, size_t* start);

 private:
  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads fields from the text as sscanf would, never beyond its size:
// "%d" blanks, a sign and digits; "%Nd" (N 1..9, a leading 0 ignored) at
// most N digits; "%x" blanks and hexadecimal digits (unsigned*); a blank
// skips blanks; any other character must match. Numbers saturate. The
// number of fields read.
int ScanText(std::string_view text, const char* format, ...);

// The value of the leading decimal number (blanks and a sign allowed, a
// fraction and an exponent read); 0 when there is none.
double Decimal(std::string_view text);
// The value of the leading hexadecimal digits (saturating); 0 none.
uint32_t Hex(std::string_view text);
// The value of the leading decimal digits, after blanks and a sign,
// saturated to int32.
int32_t Int(std::string_view text);

// The kernel's ReduceSecond; without a kernel, lengths in seconds only
// (codes 0 to 7 give the time unchanged).
uint32_t Reduce(uint32_t t, int period, int shift);

// The text cut to the member (terminated).
template <size_t N>
void Copy(char (&out)[N], std::string_view text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// An answer that came in part cut after its last line end (a character
// below 0x20), a NUL kept behind it: a line the answer broke off is none.
void WholeLines(std::vector<unsigned char>& data);

// The text between the index-th '(' of the line (counted from 0) and the
// next ')' (or the line's end when unclosed); false when there are fewer.
bool Bracket(std::string_view line, int index, std::string_view* text);

}  // namespace readout
