// The hourly sheet of an Izodr computer of type 27: the "FFFFF" request and
// its binary frames (identification, one record per hour, end), published
// and kept as a report with averages and sums.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Clock.h"
#include "Izodr.h"
#include "../readout/ScanUtil.h"
#include "times.h"

namespace {

const char kRule[] =
    "********************************************************************************************************\n";
static_assert(sizeof kRule == 106);

// A text of the identification frame: cut at its end, converted.
std::string IdentText(unsigned char* buf, int from, int end) {
  buf[end] = 0;
  std::string text(reinterpret_cast<const char*>(buf + from));
  std::vector<char> out(text.begin(), text.end());
  out.push_back(0);
  Lat2Rus(out.data(), out.data());
  return out.data();
}

// A whole number for the report: rounded or cut, held inside int; 0 for a
// field that is no number.
int Whole(double v, bool round) {
  if (!std::isfinite(v)) return 0;
  v = round ? std::round(v) : std::trunc(v);
  return v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? -2147483647 - 1 : static_cast<int>(v);
}

// The longest answer to the request: the identification, up to two months
// of hourly records (1,488) and the end, each frame behind a preamble of
// three 'F', with its kind, length and two closing bytes; the identification
// and the end at most 255 data bytes, a record at most 64.
constexpr int kAnswerFrames = 1488 + 2;
constexpr size_t kFrameOverhead = 3 + 2 + 2;
constexpr size_t kAnswerBytes = 2 * (255 + kFrameOverhead) + 1488 * (64 + kFrameOverhead);

struct Record {
  float v[6];  // temperature, pressures, the two volumes, the pause (the computer's floats)
};

}  // namespace

uint32_t PelvarDriver::IzodrFramesMs(uint32_t resp) { return Receiving::AnswerLimit(*this, 2 * resp, kAnswerBytes); }

int PelvarDriver::IzodrDataFFFF(_devdef* dev, int n) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  DLLMessage(MSG_INFO | MSG_VTRACE, "ЗАПРОС [%d]\r", n);
  if (n == 0) Say("FFFFFz???e");
  else SAY("FFFFFz%s%02de", p->DEVADDR, n);
  Say();

  std::unique_ptr<ReportFile> report;
  int records = 0;
  double sum[6] = {};
  unsigned char buf[258];
  const uint32_t resp = static_cast<uint32_t>(dev->RESP > 0 ? dev->RESP : 7000);
  // The whole answer within one deadline and the frame count of the longest
  // one: a computer that goes on past it has ended its answer badly.
  const uint32_t limitMs = IzodrFramesMs(resp);
  Receiving answer(*this, limitMs, false);
  const uint64_t taken0 = bytesTaken.load();
  const uint32_t oldest = readout::Reduce(LookBackStart(dev), 1, 0);
  const auto unended = [&] {
    char text[96];
    snprintf(text, sizeof text, "За время %d mc принято %d байт", static_cast<int>(limitMs),
             static_cast<int>(bytesTaken.load() - taken0));
    return answer.NotEnded(-8, text);
  };
  int r;
  for (int frames = 0;; frames++) {
    memset(buf, 0, sizeof buf);
    if (answer.TimedOut() || frames >= kAnswerFrames) {
      r = unended();
      break;
    }
    // Each frame within what is left of the answer's deadline.
    if ((r = WaitFFFF(buf, sizeof buf, answer.Left())) <= 0) {
      if (answer.TimedOut()) r = unended();
      break;
    }
    // Only the frame's own bytes count: what lies behind reads as empty.
    memset(buf + 2 + buf[1], 0, sizeof buf - 2 - buf[1]);
    if (buf[0] == 3) break;
    if (buf[0] == 1) {
      const std::string first = IdentText(buf, 7, 46), second = IdentText(buf, 47, 66), third = IdentText(buf, 67, 104);
      size_t last = third.size();
      while (last > 0 && !(third[last - 1] >= '0' && third[last - 1] <= '9')) --last;
      const size_t from = last >= 4 ? last - 4 : 0;
      snprintf(p->serial, sizeof p->serial, "OEiz_%s", third.substr(from, last - from).c_str());
      if ((r = CheckDevice(dev, second.c_str())) <= 0) return r;  // the report closes with it
      Copy(p->izodrIdent[0], sizeof p->izodrIdent[0], first.c_str());
      Copy(p->izodrIdent[1], sizeof p->izodrIdent[1], second.c_str());
    } else if (buf[0] == 2) {
      char stamp[15];
      memcpy(stamp, buf + 7, 14);
      stamp[14] = 0;
      int h, mi, day, mo, y;
      const uint32_t t = sscanf(stamp, "%02d:%02d %02d:%02d:%02d", &h, &mi, &day, &mo, &y) == 5
                             ? MakeSec(y, mo, day, h, mi, 0)
                             : 0;
      if (!t) {
        DLLMessage(MSG_WARNING, "Запись с неверным временем '%s' пропущена\n", stamp);
        continue;
      }
      if (!report) {
        report = IzodrReport(this, dev, 4, t);
        report->Printf("    КОМПЛЕКС    %s\n", p->serial);
        report->Printf("    %s\n", p->izodrIdent[0]);
        report->Printf("    %s\n", p->izodrIdent[1]);
        report->Printf(" ВЕДОМОСТЬ СРЕДНЕЧАСОВЫХ ЗНАЧЕНИЙ ПАРАМЕТРОВ\n");
        report->Printf("%s", kRule);
        report->Printf(
            "!время , дата! температура, !абс. давление,!перепад давл.,!об_ем газа, м3!об_ем газа, м3!продолж.паузы,!\n");
        report->Printf(
            "!            !     Цел.     !     МПа      !     кПа      !(внешт. режим)!(рабоч. режим)!   секунды    !\n");
        report->Printf("%s", kRule);
        report->Printf(
            "!      1     !      2       !      3       !      4       !      5       !      6       !      7       !\n");
        report->Printf("%s", kRule);
      }
      Record rec;
      for (int i = 0; i < 6; ++i) {
        rec.v[i] = Iz2IEEE(Swap(buf + 21 + 4 * i, 4));
        sum[i] += rec.v[i];
      }
      char line[160];
      snprintf(line, sizeof line, "%s%15.2f%15.3f%15.3f%15.3f%15.3f%15d", stamp, rec.v[0], rec.v[1], rec.v[2],
               rec.v[3], rec.v[4], Whole(rec.v[5], true));
      static const struct {
        uint32_t mid;
        const char* name;
        const char* unit;
      } kValues[] = {
          {4001, "%s//Температура, почасово", "grad.C"},
          {4002, "%s//Абс.давление, почасово", "МПа"},
          {4007, "%s//Перепад давления, почасово", "kПа"},
          {4003, "%s//Обьем (внешт.режим), почасово", "m3"},
          {4005, "%s//Обьем (рабоч.режим), почасово", "m3"},
          {4021, "%s//Продолж.паузы, почасово", "s"},
      };
      // The sheet holds two months; nothing before the device's look-back
      // (MAXDAYS) is filed (the report shows the sheet whole).
      if (t >= oldest)
        for (int i = 0; i < 6; ++i)
          PrintV(dev, kValues[i].mid, 3600, kValues[i].unit, rec.v[i], t, kValues[i].name, "Сохраненные значения");
      DLLMessage(MSG_INFO, "%s\n", line);
      report->Printf("%s\n", line);
      ++records;
    }
  }
  if (report) {
    const double k = records;
    report->Printf("%s", kRule);
    report->Printf("  Среднее     %15.2f%15.3f%15.3f%15.3f%15.3f\n", sum[0] / k, sum[1] / k, sum[2] / k, sum[3] / k,
                  sum[4] / k);
    report->Printf("%s", kRule);
    report->Printf("  Сумма                                                    %15.3f%15.3f%15d\n", sum[3], sum[4],
                  Whole(sum[5], false));
    report->Printf("%s", kRule);
    char when[64];
    FormatTime(when, "  ВРЕМЯ ПОЛУЧЕНИЯ СПРАВКИ   %H:%M %d:%m:%y", static_cast<uint32_t>(ts::Now()));
    report->Printf("%s", when);
    report->Close(false);  // this report is not announced
  }
  return r;
}
