// The report-sheet dialog of an Izodr computer (type 30): the settings a
// sheet depends on, gas-characteristic writes, and the sheet itself read,
// checked, decoded and filed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Clock.h"
#include "Izodr.h"
#include "times.h"

namespace {

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

uint32_t Reduce(uint32_t t, int period, int shift) {
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

bool HasText(const char* line) {
  for (; *line; ++line)
    if (static_cast<unsigned char>(*line) > 0x20) return true;
  return false;
}

const char* SkipBlanks(const char* s) {
  while (*s == ' ') ++s;
  return s;
}

// The word at a column: control characters and blanks skipped, then the
// characters above 0x20.
std::string WordAt(const std::string& line, size_t at) {
  while (at < line.size() && static_cast<unsigned char>(line[at]) <= 0x20) ++at;
  size_t end = at;
  while (end < line.size() && static_cast<unsigned char>(line[end]) > 0x20) ++end;
  return line.substr(std::min(at, line.size()), end - std::min(at, end));
}

// Which of the four last-sent texts a setting keeps.
int SentSlot(int form) {
  switch (form) {
    case 33: return 0;
    case 28: return 1;
    case 27: return 2;
    case 34: return 3;
    default: return -1;
  }
}

// The sheet after a request, byte by byte: 1 with its lines; -4 when it
// passes the limits (reading stops there); a failed read's code.
int ReadSheet(PelvarDriver* d, _devdef* dev, IzodrSheet* sheet) {
  std::string line;
  int bytes = 0;
  const int32_t trace = dev->rxTrace;
  int r = 1;
  // The whole sheet within its deadline: one that does not end is refused
  // as one beyond the limits.
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 1));
  Receiving rx(*d, d->IzodrSheetMs(resp));
  for (;;) {
    unsigned char c;
    dev->rxTrace = 0;  // the lines are traced instead
    const int got = rx.TimedOut() ? -8 : d->WaitByte(std::min(resp, rx.Left()), &c, 1, 0);
    if (got == -8 && rx.TimedOut()) {
      char text[128];
      snprintf(text, sizeof text, "Ответ длиннее %d байт или %d строк", kIzodrSheetBytes, kIzodrSheetLines);
      r = rx.NotEnded(-4, text);
      break;
    }
    if (got == -8) {
      // The step's bound ended the wait, not the computer's silence.
      sheet->boundCut = d->LineLeft() == 0 && (bytes > 0 || !line.empty());
      break;
    }
    if (got <= 0) {
      r = d->SesErr(got, "Неполный ответ");
      break;
    }
    if (c == 0x07) break;
    if (++bytes > kIzodrSheetBytes || static_cast<int>(sheet->lines.size()) >= kIzodrSheetLines) {
      r = d->SesErr(-4, "Ответ длиннее %d байт или %d строк", kIzodrSheetBytes, kIzodrSheetLines);
      break;
    }
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::vector<char> text(line.begin(), line.end());
    text.push_back(0);
    Lat2Rus(text.data(), text.data());
    std::string done = text.data();
    while (!done.empty() && (done.back() == '\r' || done.back() == '\n' || done.back() == ' ')) done.pop_back();
    d->DLLMessage(MSG_TRACE, "%s\r", done.c_str());
    sheet->lines.push_back(std::move(done));
    line.clear();
  }
  dev->rxTrace = trace;
  sheet->count = static_cast<int>(sheet->lines.size());
  return r;
}

// The date of a setting as the computer takes it: "dd:mm:yy" with the
// digits as values.
int DateBytes(const char* text, unsigned char* out) {
  int n = 0;
  for (; *text && n < 8; ++text) out[n++] = static_cast<unsigned char>(*text >= '0' && *text <= '9' ? *text - '0' : *text);
  return n;
}

int Exchange(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int form, double value, int kind) {
  // 1. The settlement hour first, once a session.
  if (form != 33 && !p->izodrOnce) {
    memset(p->izodrSent, 0, sizeof p->izodrSent);
    char hour[8];
    FormatTime(hour, "%H", Reduce(Now(), 6, 0));
    p->izodrHour = atoi(hour);
    const int r = d->IzodrData(dev, 33, p->izodrHour, kind);
    if (r <= 0) return r;
    p->izodrOnce = 1;
  }
  // 2. The dates the sheet needs.
  uint32_t zaDay = 0;
  if (form == 56) {
    const uint32_t now = Now();
    uint32_t t = now;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (e.id / 1000 == 4) t = std::min(t, e.time == 1 ? now : e.time);  // 1 stands for now
    zaDay = Reduce(t, 6, 0);
    if (kind == 4) {
      p->izodrAsked = zaDay;
      p->izodrCut = false;
    }
    const int r = d->IzodrData(dev, 34, zaDay, kind);
    if (r <= 0) return r;
  } else if (form == 55 || form == 43 || form == 57 || form == 67) {
    int r = d->IzodrData(dev, 28, Reduce(d->ReadPointer(dev), 1, 0), kind);
    if (r <= 0) return r;
    r = d->IzodrData(dev, 27, Reduce(Now(), 1, -1), kind);
    if (r <= 0) return r;
  }

  // 3. The command. What the sheet holds complete is what was over on the
  // computer's clock as it went out.
  const uint32_t begun = static_cast<uint32_t>(static_cast<int64_t>(Now()) + p->clockOffset);
  unsigned char cmd[16] = {static_cast<unsigned char>(p->DEVNUM & 0xFF)};
  int n = 3;
  char text[16] = {};
  const int slot = SentSlot(form);
  if (form == 33) {
    int h = static_cast<int>(value);
    if (h == 0) h = 24;
    snprintf(text, sizeof text, "%d", h);
    if (strcmp(text, p->izodrSent[slot]) == 0) {
      d->DLLMessage(MSG_INFO, "=== РАСЧ.ЧАС %02d:00 (ранее установлено)\n", h);
      return 1;
    }
    d->DLLMessage(MSG_INFO, "=== РАСЧ.ЧАС %02d:00\n", h);
    d->ModemKey("CMD", "=== РАСЧ.ЧАС %02d:00", h);
    cmd[n++] = static_cast<unsigned char>(h / 10);
    cmd[n++] = static_cast<unsigned char>(h % 10);
  } else if (slot > 0) {
    FormatTime(text, "%d:%m:%y", static_cast<uint32_t>(value));
    const char* name = form == 27 ? "ПО" : form == 28 ? "C " : "ЗА";
    if (strcmp(text, p->izodrSent[slot]) == 0) {
      d->DLLMessage(MSG_INFO, "=== %s %s (ранее установлено)\n", name, text);
      return 1;
    }
    const char* sent = form == 27 ? "ПО" : form == 28 ? " C" : "ЗА";
    d->DLLMessage(MSG_INFO, "=== %s %s\n", sent, text);
    d->ModemKey("CMD", "=== %s %s", sent, text);
    n += DateBytes(text, cmd + n);
  } else if (form == 38 || form == 39 || form == 41) {
    char num[400];
    snprintf(num, sizeof num, "%.4f", value);
    snprintf(text, sizeof text, "%-6.6s", num);
    d->DLLMessage(MSG_INFO, "Запись [%d] := %s\n", form, text);
    d->ModemKey("CMD", "Запись [%d] := %s", form, text);
    memcpy(cmd + n, text, 6);
    n += 6;
  } else {
    d->DLLMessage(MSG_INFO, "Чтение [%d;ОГ-%d]\n", form, kind);
    d->ModemKey("CMD", "Чтение [%d;ОГ-%d]", form, kind);
  }

  // 4, 5. The command, and what follows a good send.
  int r = IzodrSend(d, static_cast<unsigned char>(form), cmd, n);
  if (r <= 0) return r;
  if (slot >= 0) {
    Copy(p->izodrSent[slot], sizeof p->izodrSent[slot], text);
    return 1;
  }
  if (form == 38 || form == 39 || form == 41) {
    d->PrintV(dev, form == 38 ? 6032 : form == 39 ? 6031 : 6030, 0, nullptr, value, Now(), nullptr);
    return 1;
  }

  // 6. The sheet.
  IzodrSheet sheet;
  sheet.zaDay = zaDay;
  sheet.dayRunning = zaDay && !p->ownArcJobs && Reduce(zaDay, 6, 1) > begun;
  sheet.hour = p->izodrHour;
  r = ReadSheet(d, dev, &sheet);
  if (kind == 4) p->izodrCut = sheet.boundCut;
  if (r <= 0) return r;
  // 7. Too short to be a sheet.
  if (sheet.count < 5) {
    // The kernel's jobs of the day stay due: nothing of it was filed.
    if (kind == 4 && zaDay && !p->kernelJobs) MarkHourlyJobs(d, dev, zaDay);
    return d->SesErr(1, "Неполный ответ");
  }
  sheet.AddBlankLines();
  sheet.fileLines = sheet.count;
  // 9. Whose sheet it is.
  if (kind != 9) {
    IzodrIdentity id;
    if (!IzodrIdentify(&sheet, &id)) return d->SesErr(-8, "Отсутствует строка с сер.номером!");
    snprintf(p->serial, sizeof p->serial, "OEiz_%s", id.serial.c_str());
    d->ModemKey("DEVICE", "%s", Quoted(id.place.c_str()).c_str());
    if ((r = d->CheckDevice(dev, id.place.c_str())) <= 0) return r;
    if (!p->izodrKeysSent) {
      d->DLLMessage(MSG_KERNEL, "KEY=TYPE    ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(id.type.c_str()).c_str());
      d->DLLMessage(MSG_KERNEL, "KEY=SERIAL  ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(id.serial.c_str()).c_str());
      d->DLLMessage(MSG_KERNEL, "KEY=FACTORY ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(id.factory.c_str()).c_str());
      d->DLLMessage(MSG_KERNEL, "KEY=PLACE1  ID=%d VAL=\"%s\" TYPE=S", dev->id, Quoted(id.place.c_str()).c_str());
      p->izodrKeysSent = 1;
    }
  }
  // 10, 11. Decoded, filed and announced.
  sheet.reportTime = Now();
  if ((r = IzodrDecode(d, dev, kind, &sheet)) <= 0) return r;
  const std::unique_ptr<ReportFile> report = IzodrReport(d, dev, kind, sheet.reportTime);
  for (int j = 0; j < sheet.fileLines && j < sheet.count; ++j) report->Printf("%s\n", sheet.Line(j));
  report->Close();
  // The hourly sheets walk the accounting days: a day filed that was over
  // is where the next session goes on (the kernel keeps it, behind these
  // values); the day still running is asked again.
  if (kind == 4 && zaDay) {
    const uint32_t next = Reduce(zaDay, 6, 1);
    // A day over whose table a row the line garbled ended before the day's
    // last hour is not the day's sheet: what it held is filed, the day is
    // read again.
    if (next > zaDay && next <= begun && (sheet.tableCut || sheet.boundCut) && sheet.lastHour < next) {
      char day[32], last[32];
      FormatTime(day, "%d.%m.%Y %H:%M", zaDay);
      if (sheet.lastHour)
        FormatTime(last, "%d.%m.%Y %H:%M", sheet.lastHour);
      else
        snprintf(last, sizeof last, "-");
      d->DLLMessage(MSG_WARNING, "Часовая ведомость за сутки с %s прочитана по %s, не до конца суток\n", day, last);
      return d->SesErr(1, "Неполный ответ");
    }
    p->izodrFiled = zaDay;
    if (next > zaDay && next <= begun) d->ArchiveReached(dev, 4, next);
  }
  return 1;
}

}  // namespace

void MarkHourlyJobs(PelvarDriver* d, _devdef* dev, uint32_t day, uint32_t until) {
  if (until == UINT32_MAX) {
    for (uint32_t id = 4000; id <= 4030; ++id) d->QueDelAllPeriod(dev, id, day, 6);
    return;
  }
  PelvarPlc* p = PelvarDriver::Plc(dev);
  if (!p) return;
  const uint32_t start = Reduce(day, 6, 0);
  for (const QueEntry& e : p->jobs.Snapshot(true))
    if (e.id >= 4000 && e.id <= 4030 && e.time > 1 && e.time < until && Reduce(e.time, 6, 0) == start)
      d->QueDel(dev, e.id, e.time);
}

uint32_t PelvarDriver::IzodrSheetMs(uint32_t resp) { return Receiving::AnswerLimit(*this, 3 * resp, kIzodrSheetBytes); }

const char* IzodrSheet::From(int j, int c) const {
  const char* line = Line(j);
  return c <= static_cast<int>(strlen(line)) ? line + c : "";
}

void IzodrSheet::AddBlankLines() {
  for (int i = 0; i < kIzodrBlankLines; ++i) lines.emplace_back(80, ' ');
}

bool IzodrIdentify(IzodrSheet* sheet, IzodrIdentity* id) {
  int k = -1;
  size_t at = std::string::npos;
  for (int j = 0; j < 2 && j < sheet->count && k < 0; ++j)
    if ((at = sheet->lines[static_cast<size_t>(j)].find("-22")) != std::string::npos) k = j;
  if (k < 0) return false;
  std::string& line = sheet->lines[static_cast<size_t>(k)];
  if (at + 6 < line.size()) line[at + 6] = 'I';
  if (at + 7 < line.size()) line[at + 7] = 'z';
  id->type = WordAt(line, at >= 2 ? at - 2 : 0);
  size_t last = line.size();
  while (last > 0 && !(line[last - 1] >= '0' && line[last - 1] <= '9')) --last;
  id->serial = last > 0 ? WordAt(line, last - 1 >= 3 ? last - 1 - 3 : 0) : "";
  const bool gap = !HasText(sheet->Line(k + 1));
  id->s = gap ? 13 : 12;
  sheet->s = id->s;
  const int factory = gap ? k + 2 : k + 1;
  id->factory = SkipBlanks(sheet->Line(factory));
  id->place = SkipBlanks(sheet->Line(factory + 1));
  sheet->type = id->type;
  return true;
}

int PelvarDriver::IzodrData(_devdef* dev, int form, double value, int kind) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  const int r = Exchange(this, dev, p, form, value, kind);
  // What the computer holds is unknown after a failure: send again next time.
  if (r <= 0) memset(p->izodrSent, 0, sizeof p->izodrSent);
  return r;
}
