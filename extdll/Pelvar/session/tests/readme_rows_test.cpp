// The table of waits (docs/drivers.md) sits on the code: each Pelvar row below is
// computed from the bounds the readers and steps hold to, at the default
// RESP and each speed column, and the table shows it rounded up to the
// precision it is written in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MemoryLine.h"
#include "Pelvar.h"
#include "session/Steps.h"

namespace {

// A missing variable fails the test but doesn't stop it: the path falls back to the current
// directory. A file that can't be opened yields an empty string, so the row and sentence searches
// of the callers fail in turn.
std::string Readme() {
  const char* src = getenv("TESMORA_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "TESMORA_SOURCE_DIR names the source tree";
  std::ifstream in(std::string(src ? src : ".") + "/docs/drivers.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The figures of docs/drivers.md's row that starts with `head`, by speed column
// (300, 1200, 2400, 9600 Bd), each in milliseconds with the step of the
// precision it is written in.
struct Figure {
  // The figure times its unit: "2.5 min" gives ms 150000 and stepMs 6000, a tenth of a minute.
  double ms;
  double stepMs;
};
// The head is matched as a prefix right after a newline and the first match wins, so it must be
// long enough to tell rows apart. The result has one entry per speed column found, each with the
// cell's figures in written order; it is empty when the row is missing.
std::vector<std::vector<Figure>> Row(const std::string& readme, const std::string& head) {
  const size_t at = readme.find("\n| " + head);
  EXPECT_NE(at, std::string::npos) << head;
  if (at == std::string::npos) return {};
  const std::string line = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
  std::vector<std::string> cells;
  std::stringstream s(line);
  // The line starts with a bar, so cell 0 is empty, cell 1 holds the head and cells 2 to 5 are the
  // speeds.
  for (std::string cell; std::getline(s, cell, '|');) cells.push_back(cell);
  std::vector<std::vector<Figure>> columns;
  // The word boundaries keep letters inside other words from counting as units. They also need a
  // gap between number and unit: in "90s" the unit would not be seen.
  const std::regex token(R"(([0-9]+(?:\.[0-9]+)?)|\b(min|h|s)\b)");
  for (size_t c = 2; c < 6 && c < cells.size(); ++c) {
    std::vector<Figure> figures;
    size_t unset = 0;  // figures waiting for their unit
    for (std::sregex_iterator i(cells[c].begin(), cells[c].end(), token), end; i != end; ++i) {
      if ((*i)[1].matched) {
        const std::string n = (*i)[1];
        const size_t dot = n.find('.');
        // One unit of the last written digit: "12" gives 1, "2.5" gives 0.1, "0.25" gives 0.01.
        const double step = dot == std::string::npos ? 1.0 : std::pow(10.0, -static_cast<double>(n.size() - dot - 1));
        figures.push_back({std::stod(n), step});
        ++unset;
        continue;
      }
      const double unit = (*i)[2] == "h" ? 3600000.0 : (*i)[2] == "min" ? 60000.0 : 1000.0;
      // A unit applies to each figure since the previous unit: "2 / 3.5 min" scales both by 60000,
      // while "90 s / 2 min" scales each by its own.
      for (size_t k = figures.size() - unset; k < figures.size(); ++k) {
        figures[k].ms *= unit;
        figures[k].stepMs *= unit;
      }
      unset = 0;
    }
    columns.push_back(figures);
  }
  return columns;
}

struct Line : MemoryLine<PelvarDriver> {};

struct RowCase {
  // Must match the start of the table's row to the letter.
  const char* head;
  // The row's bounds at a speed, in the order docs/drivers.md names them.
  std::function<std::vector<uint64_t>(Line&, _devdef*)> bounds;
};

TEST(ReadmeRows, EachPelvarRowIsItsBoundRoundedUp) {
  const std::string readme = Readme();
  const RowCase rows[] = {
      {"IEC 62056-21 readout", [](Line& d, _devdef* dev) { return std::vector<uint64_t>{steps::ReadoutRowMs(&d, dev)}; }},
      {"IEC 62056-21 programming mode",
       [](Line& d, _devdef* dev) { return std::vector<uint64_t>{steps::ProgDayRowMs(&d, dev)}; }},
      {"ELVIN parameter profile", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.ElvinParamTries(7000).Total()}; }},
      {"DLMS/COSEM over HDLC: one object",
       [](Line& d, _devdef*) {
         return std::vector<uint64_t>{d.DlmsReadTries(7000).Total(),
                                      d.CosemAnswerLimit(7000, PelvarDriver::kCosemDayAnswer)};
       }},
      {"SL7000 load profile",
       [](Line& d, _devdef*) {
         return std::vector<uint64_t>{d.Sl7000DayTries(14000, false).Total(), d.Sl7000DayTries(14000, true).Total()};
       }},
      {"NIK: a day's GET walk", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.NikReadTries(7000, 5).Total()}; }},
      {"DLMS/COSEM over HDLC: one frame chain", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.HdlcChainMs(7000)}; }},
      {"METCOM: readout / a day of profile",
       [](Line& d, _devdef*) {
         return std::vector<uint64_t>{d.MetcomAnswerMs(7000, true, 0, 0), d.MetcomAnswerMs(7000, false, 0, 86400)};
       }},
      {"OE-22 XMODEM transfer",
       [](Line& d, _devdef*) { return std::vector<uint64_t>{d.XModemBlockMs(7000), d.OE22TransferMs(7000)}; }},
      {"Izodr: a report sheet",
       [](Line& d, _devdef*) { return std::vector<uint64_t>{d.IzodrSheetMs(7000), d.IzodrFramesMs(7000)}; }},
      {"IEC 1142 (EPQS, LZQM, EMS, EPQM, GEM)", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.Iec1142RequestMs(7000, 3)}; }},
      {"FLOWTEK: one request", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.FlowRequestMs(3)}; }},
      {"OE bus corrector: one request", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.OEBusRequestMs()}; }},
      {"EKT: a step", [](Line& d, _devdef* dev) { return std::vector<uint64_t>{steps::ReadoutRowMs(&d, dev)}; }},
      {"KASKAD: a register read", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.KaskadReadMs(7000)}; }},
      {"POTOK-DN: a gas day", [](Line& d, _devdef*) { return std::vector<uint64_t>{d.PotokDayMs(7000)}; }},
  };
  // In the order of the table's columns, since the index also picks the column.
  const int speeds[] = {300, 1200, 2400, 9600};
  for (const RowCase& row : rows) {
    SCOPED_TRACE(row.head);
    const auto columns = Row(readme, row.head);
    ASSERT_EQ(columns.size(), 4u);
    for (size_t c = 0; c < 4; ++c) {
      SCOPED_TRACE(speeds[c]);
      Line d;
      _devdef* dev = d.OneDevice("SERNUMB=S1");  // RESP 7000
      d.meterBaud = speeds[c];
      const std::vector<uint64_t> bounds = row.bounds(d, dev);
      // Stops the test before the loop below could index past the cell's figures.
      ASSERT_EQ(columns[c].size(), bounds.size());
      for (size_t k = 0; k < bounds.size(); ++k) {
        const Figure f = columns[c][k];
        const double b = static_cast<double>(bounds[k]);
        // The two checks together accept only the smallest figure of the written precision that is
        // not below the bound. For a bound of 125000 ms, "2.1 min" passes (126000 covers it,
        // 120000 does not), while "2.2 min" fails the second check, as 126000 would have done. The
        // small tolerance absorbs floating-point error from scaling the decimal.
        EXPECT_GE(f.ms + 1e-6, b) << "bound " << b / 60000.0 << " min";
        EXPECT_LT(f.ms - f.stepMs, b) << "bound " << b / 60000.0 << " min";
      }
    }
  }
}

// TRYCONN multiplies the NIK row: each try past five adds what docs/drivers.md
// says, at either end of the speeds.
TEST(ReadmeRows, EachNikTryAddsWhatTheReadmeSays) {
  const std::string readme = Readme();
  std::smatch m;
  // Whitespace is matched loosely so that the sentence may wrap across lines in the document.
  const std::regex said(
      R"(each\s+`TRYCONN`\s+try\s+past\s+five\s+adds\s+([0-9.]+)\s+s\s+at\s+300\s+Bd\s+and\s+([0-9.]+)\s+s\s+at\s+9600\s+Bd)");
  const bool found = std::regex_search(readme, m, said);
  EXPECT_TRUE(found);
  // Without a match the captures are empty and std::stod would throw, so zeros stand in.
  const double at300 = found ? std::stod(m[1]) * 1000 : 0, at9600 = found ? std::stod(m[2]) * 1000 : 0;
  for (const auto& [baud, stated] : {std::pair{300, at300}, std::pair{9600, at9600}}) {
    Line d;
    d.OneDevice("SERNUMB=S1");
    d.meterBaud = baud;
    const double more = static_cast<double>(d.NikReadTries(7000, 6).Total() - d.NikReadTries(7000, 5).Total());
    EXPECT_GE(stated, more) << baud;
    // The figure is held to a tenth of a second: 12340 ms must read 12.4, not 12.5.
    EXPECT_LT(stated - 100, more) << baud;
    // Tries 6 to 100 must cost 95 times one try; only with equal steps can a single figure
    // describe them.
    EXPECT_EQ(d.NikReadTries(7000, 100).Total() - d.NikReadTries(7000, 5).Total(),
              95 * (d.NikReadTries(7000, 6).Total() - d.NikReadTries(7000, 5).Total()));
  }
}

}  // namespace
