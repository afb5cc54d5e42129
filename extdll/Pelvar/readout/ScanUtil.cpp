// Lines, fields and numbers of readout texts.
#include "ScanUtil.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>

#include "devface.h"

namespace readout {

// The view handed out points into the reader's data, so that buffer must outlive it. Bytes are
// compared unsigned, so those from 0x80 up count as text.
bool LineReader::Next(std::string_view* line, size_t* start) {
  while (pos_ < size_) {
    const unsigned char c = data_[pos_];
    // Tested only where a line would begin, so a '!' inside a line stays part of it. pos_ is left
    // on the stop character, and later calls return false again.
    if (c == 0 || c == '!' || c == 3) return false;
    if (c < 0x20) {
      ++pos_;
      continue;
    }
    const size_t s = pos_;
    while (pos_ < size_ && data_[pos_] >= 0x20) ++pos_;
    *line = std::string_view(reinterpret_cast<const char*>(data_) + s, pos_ - s);
    *start = s;
    return true;
  }
  return false;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A target pointer is taken from the arguments only once its field has been read, so after a
// mismatch the remaining variables keep their old values.
int ScanText(std::string_view text, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  size_t i = 0;
  int fields = 0;
  const size_t n = text.size();
  for (const char* f = format; *f; ++f) {
    if (*f == ' ') {
      while (i < n && IsBlank(text[i])) ++i;
      continue;
    }
    if (*f != '%') {
      if (i >= n || text[i] != *f) break;
      ++i;
      continue;
    }
    ++f;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    if (*f == 'x') {
      while (i < n && IsBlank(text[i])) ++i;
      if (i >= n || HexDigit(text[i]) < 0) break;
      uint64_t v = 0;
      // Capping at every digit keeps v * 16 + 15 far inside 64 bits, however long the run; the
      // surplus digits are still consumed.
      for (; i < n && HexDigit(text[i]) >= 0; ++i) v = std::min<uint64_t>(v * 16 + HexDigit(text[i]), UINT32_MAX);
      *va_arg(ap, unsigned*) = static_cast<unsigned>(v);
      ++fields;
      continue;
    }
    // 'd'
    bool neg = false;
    // A field with a width takes digits at once, with no blanks or sign before them: "%2d%2d" on
    // "0613" gives 6 and 13.
    if (width == 0) {
      while (i < n && IsBlank(text[i])) ++i;
      if (i < n && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    }
    const size_t limit = width ? std::min(n, i + static_cast<size_t>(width)) : n;
    if (i >= limit || !isdigit(static_cast<unsigned char>(text[i]))) break;
    int64_t v = 0;
    // The cap is one above INT_MAX so that -2147483648 survives the negation; the final clamp
    // brings a positive value back to INT_MAX.
    for (; i < limit && isdigit(static_cast<unsigned char>(text[i])); ++i)
      v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t{INT_MAX} + 1);
    if (neg) v = -v;
    *va_arg(ap, int*) = static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
    ++fields;
  }
  va_end(ap);
  return fields;
}

double Decimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  // from_chars accepts a leading minus but no plus.
  if (i < text.size() && text[i] == '+') ++i;
  double v = 0;
  const auto r = std::from_chars(text.data() + i, text.data() + text.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) return 0;
  // from_chars also reads "inf" and "nan", which become 0 here.
  return r.ec == std::errc() && std::isfinite(v) ? v : 0;
}

uint32_t Hex(std::string_view text) {
  unsigned v = 0;
  return ScanText(text, "%x", &v) == 1 ? v : 0;
}

int32_t Int(std::string_view text) {
  int v = 0;
  return ScanText(text, "%d", &v) == 1 ? v : 0;
}

void WholeLines(std::vector<unsigned char>& data) {
  size_t n = data.size();
  while (n > 0 && data[n - 1] >= 0x20) --n;
  // Also returns for an empty vector, so the write to data[n] stays in bounds.
  if (n == data.size()) return;
  data[n] = 0;
  data.resize(n);
}

uint32_t Reduce(uint32_t t, int period, int shift) {
  if (ReduceSecond_t f = Kernel().ReduceSecond.load()) return f(t, period, shift);
  // Keeps a zero period out of the division below.
  if (period >= 0 && period <= 7) return t;
  const int64_t p = period;
  // Rounds down to a period start, then moves by whole periods: t 7300, period 3600, shift -1
  // gives 7200 - 3600 = 3600. Signed 64 bits let a result below zero clamp to 0 instead of
  // wrapping.
  int64_t v = static_cast<int64_t>(t) / p * p + static_cast<int64_t>(shift) * p;
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

bool Bracket(std::string_view line, int index, std::string_view* text) {
  size_t pos = 0;
  for (int k = 0;; ++k) {
    pos = line.find('(', pos);
    if (pos == std::string_view::npos) return false;
    // Stepping past the '(' makes the next search find a later one: index 1 of "A(1)(2)" yields
    // "2".
    ++pos;
    if (k == index) break;
  }
  const size_t close = line.find(')', pos);
  *text = line.substr(pos, close == std::string_view::npos ? std::string_view::npos : close - pos);
  return true;
}

}  // namespace readout
