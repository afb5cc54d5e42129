// Printed listings and hourly images of OE-22 correctors as the corrector
// sends them: listings in CP866, one 128-byte block a line; hourly images
// of 64-byte records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ImageBuilder.h"

namespace oe22test {

// A CP1251 text in CP866 (the letters; other bytes stay).
inline std::string ToCp866(const std::string& win) {
  std::string out;
  for (char ch : win) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0xC0 && c <= 0xEF) {
      out += static_cast<char>(c - 0x40);  // А..Я, а..п
    } else if (c >= 0xF0) {
      out += static_cast<char>(c - 0x10);  // р..я
    } else {
      out += ch;
    }
  }
  return out;
}

// A listing written at positions (line, column), in CP1251.
class ListingBuilder {
 public:
  // The header of a corrector of the kind ("ТМ", "ДМ", "ЛА") and number,
  // with a second computer when `second` names it.
  ListingBuilder(const std::string& kind, int number, const std::string& second = "") {
    Put(0, 2, "Обчислювач ОЕ-22" + kind + "   N " + std::to_string(number));
    Put(2, 2, "Пiдприемство:");
    Put(2, 16, "КОТЕЛЬНЯ  ");
    Put(3, 2, "Вимiрювальний трубопровiд N 1:");
    Put(3, 35, "Вхiд А");
    if (!second.empty()) {
      Put(4, 2, "Вимiрювальний трубопровiд N");
      Put(4, 33, "2:" + second);
    }
  }
  // Writes text from the column on, the line padded with blanks.
  ListingBuilder& Put(int line, int col, const std::string& text) {
    if (lines_.size() <= static_cast<size_t>(line)) lines_.resize(static_cast<size_t>(line) + 1);
    std::string& s = lines_[static_cast<size_t>(line)];
    if (s.size() < static_cast<size_t>(col)) s.resize(static_cast<size_t>(col), ' ');
    s.replace(static_cast<size_t>(col), std::min(text.size(), s.size() - static_cast<size_t>(col)), text);
    return *this;
  }
  ListingBuilder& Raw(int line, const std::string& bytes) {
    if (lines_.size() <= static_cast<size_t>(line)) lines_.resize(static_cast<size_t>(line) + 1);
    raw_.resize(lines_.size());
    raw_[static_cast<size_t>(line)] = bytes;
    return *this;
  }
  // The blocks: each line in CP866 with CR LF and a zero byte.
  std::string Blocks() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      std::string b = i < raw_.size() && !raw_[i].empty() ? raw_[i] : ToCp866(lines_[i]) + "\r\n";
      b.resize(128, '\0');
      out += b;
    }
    return out;
  }
  // The listing file the decoder writes (the lines, trailing blanks cut).
  std::string File() const {
    std::string out;
    for (const std::string& l : lines_) {
      std::string s = l;
      while (!s.empty() && s.back() == ' ') s.pop_back();
      out += s + "\n";
    }
    return out;
  }
  int count() const { return static_cast<int>(lines_.size()); }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> raw_;
};

// A packed-BCD byte.
inline unsigned char Bcd(int v) { return static_cast<unsigned char>((v / 10) << 4 | (v % 10)); }

// An hourly image: 64-byte records, two a block.
class HourlyBuilder {
 public:
  // One record of the hour (UTC) with the four serial characters.
  std::vector<unsigned char>& Record(uint32_t hour, const char* serial = "1234") {
    std::vector<unsigned char> r(64, 0);
    const time_t t = hour;
    struct tm f {};
    gmtime_r(&t, &f);
    r[0] = Bcd(f.tm_year % 100);
    r[1] = Bcd(f.tm_mon + 1);
    r[2] = Bcd(f.tm_mday);
    r[3] = Bcd(f.tm_hour);
    r[4] = Bcd(f.tm_min);
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(53 + i)] = static_cast<unsigned char>(serial[i]);
    records_.push_back(r);
    return records_.back();
  }
  static void Word(std::vector<unsigned char>& r, int off, uint32_t w) {
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(off + i)] = static_cast<unsigned char>(w >> (8 * i));
  }
  // An averaged quantity: count and the sum of `count` values of `mean`.
  static void Mean(std::vector<unsigned char>& r, int off, int count, double mean) {
    r[static_cast<size_t>(off)] = static_cast<unsigned char>(count);
    Word(r, off + 1, Oe22Word(mean * count));
  }
  // ЛА fields: pressure and temperature means (60 values each), minutes,
  // the standard-volume float, Vр, Vру, the counter (pulses).
  static void La(std::vector<unsigned char>& r, double pressure, double temp, int minutes, double vn, int vr, int vru,
                 uint32_t counter) {
    Mean(r, 5, 60, pressure);
    Mean(r, 10, 60, temp);
    r[15] = static_cast<unsigned char>(minutes);
    Word(r, 16, Oe22Word(vn));
    r[20] = static_cast<unsigned char>(vr);
    r[21] = static_cast<unsigned char>(vr >> 8);
    r[22] = static_cast<unsigned char>(vru);
    r[23] = static_cast<unsigned char>(vru >> 8);
    Word(r, 45, counter);
  }
  // ДМ fields of line l (1, 2): differential pressure, pressure,
  // temperature and flow means.
  static void Dm(std::vector<unsigned char>& r, int l, double dp, double pressure, double temp, double flow) {
    const int b = l == 1 ? 5 : 26;
    Mean(r, b, 4, dp);
    Mean(r, b + 5, 4, pressure);
    Mean(r, b + 10, 4, temp);
    Mean(r, b + 16, 4, flow);
  }
  // The records in blocks; an odd count ends with a record starting 0xFF.
  std::string Blocks() const {
    std::string out;
    for (const auto& r : records_) out.append(reinterpret_cast<const char*>(r.data()), r.size());
    if (records_.size() % 2) out += std::string(64, '\xFF');
    return out;
  }

 private:
  std::vector<std::vector<unsigned char>> records_;
};

}  // namespace oe22test
