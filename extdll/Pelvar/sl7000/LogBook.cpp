// The SL7000 logbook: its entries become records (completed by the
// voltage-quality logs), device-log lines, error and power values, and the
// new lines of the meter's event file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "../Pelvar.h"
#include "../cosem/Cosem.h"
#include "../dlms/Dlms.h"
#include "../readout/Obis.h"
#include "Sl7000.h"
#include "times.h"

namespace {

using Record = PelvarPlc::LogBookRecord;

// Types 34 to 37 all publish to this one object, 0 for a loss and 1 for a return, so its values
// read as a single on/off history.
constexpr uint32_t kPowerObject = 503;
constexpr char kPowerName[] = "Разное//Питание устройства";

// The alarm text of an event parameter (the alarm number - 1).
std::string AlarmText(int param) {
  // Describe passes an 8-bit parameter, so values 51 to 255 can arrive; they get a numbered text
  // instead of reading past the 51 table rows.
  if (param >= 0 && param < 51) return SL7000alarms[param];
  char text[32];
  snprintf(text, sizeof text, "Alarm_№%d", param);
  return text;
}

// What an event type sends and publishes.
struct Event {
  // Plain events stay at 2; errors and power events are set to 1.
  int level = 2;
  std::string text;
  // While this is false, ScanLogBook ignores memind, name and value.
  bool publishes = false;
  uint32_t memind = 0;
  std::string name;
  double value = 0;
};

Event Describe(const Record& r) {
  Event e;
  char text[256];
  // B of the object is the parameter + 1 and E is e5, so the start (23) and end (24) of parameter
  // 12 both publish to 0.13.97.97.2.255, with 1 and then 0. A fatal start goes to its own object
  // under E = 1.
  const auto error = [&](const char* format, int e5) {
    const std::string alarm = AlarmText(r.param);
    snprintf(text, sizeof text, format, alarm.c_str());
    e.level = 1;
    e.text = text;
    e.publishes = true;
    e.memind = Cosem2Memind(0, r.param + 1, 97, 97, e5, 255);
    e.name = alarm;
  };
  const auto power = [&](const std::string& line, double value) {
    e.level = 1;
    e.text = line;
    e.publishes = true;
    e.memind = kPowerObject;
    e.name = kPowerName;
    e.value = value;
  };
  switch (r.type) {
    case 23:
      error("Начало ошибки '%s'", 2);
      e.value = 1;
      break;
    case 24:
      // The end keeps the default value 0, which clears the 1 published at the start.
      error("Конец ошибки '%s'", 2);
      break;
    case 25:
      error("Начало фатальн.ошибки '%s'", 1);
      e.value = 1;
      break;
    case 34:
      snprintf(text, sizeof text, "Исчезновение ПерТ - %s", r.param == 0 ? "лимит" : "фазы нет");
      power(text, 0);
      break;
    case 35:
      snprintf(text, sizeof text, "Восстановление ПерТ - %s", r.param == 0 ? "лимит" : "фаза есть");
      power(text, 1);
      break;
    case 36:
    case 37:
      power(LBEventText(r.type), r.type == 37 ? 1 : 0);
      break;
    default:
      e.text = LBEventText(r.type);
  }
  return e;
}

std::string Formatted(const char* format, uint32_t t) {
  char text[64];
  FormatTime(text, format, t);
  return text;
}

// The number and time of the last event line of the file; zeros when it
// holds none or cannot be read.
void LastLine(const std::string& file, int* number, uint32_t* time) {
  // A missing file fails the first getline and leaves the caller's zeros, so every numbered entry
  // with a later time or number counts as new.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Passes over the "; добавлено" lines, whose time is that of the writing and not of an event.
    if (line.size() < 8 || line[0] < '0' || line[0] > '9') continue;
    int day, month, year, hour, minute, second;
    // The date starts at offset 7, after five digits and two blanks. This must match the line
    // format in ScanLogBook, or old events would be appended again.
    if (sscanf(line.c_str() + 7, "%02d/%02d/%d %02d:%02d:%02d", &day, &month, &year, &hour, &minute, &second) != 6)
      continue;
    *number = atoi(line.c_str());
    *time = MakeSec(year, month, day, hour, minute, second);
  }
}

// Appends one whole line in one write.
void Append(int fd, const std::string& line) {
  size_t done = 0;
  while (fd >= 0 && done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line; the scan goes on, as the file does not decide
    // its result.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Walks the entries from the last to the first, each inheriting the date
// and time fields it omits from the entry behind it: the records made
// before an entry of another form.
void Walk(PelvarDriver* drv, const _COS_DATA& buffer, std::vector<Record>& records) {
  unsigned char running[12];
  // 0xFF marks an unspecified field, so one that no entry has given yet stays unspecified.
  memset(running, 0xFF, sizeof running);
  for (size_t k = buffer.items.size(); k-- > 0;) {
    const _COS_DATA& e = buffer.items[k];
    const bool form = e.tag == COS_STRUCTURE && e.items.size() == 3 && e.items[0].tag == COS_STRUCTURE &&
                      e.items[0].items.size() == 2 && e.items[1].tag == COS_UINT16 && e.items[2].tag == COS_OCTETS &&
                      e.items[2].bytes.size() == sizeof running;
    if (!form) {
      // Records below k keep number 0, by which ScanLogBook skips them.
      drv->DLLMessage(MSG_KERNEL, "ALARM=0 LEV=1 TXT=\"ScanLogBook(): break at ind=%d\"", static_cast<int>(k));
      return;
    }
    for (size_t i = 0; i < sizeof running; ++i) {
      const unsigned char b = static_cast<unsigned char>(e.items[2].bytes[i]);
      if (b != 0xFF) running[i] = b;
    }
    Record& r = records[k];
    memcpy(r.dateTime, running, sizeof running);
    r.type = static_cast<uint8_t>(e.items[0].items[0].value);
    r.param = static_cast<uint8_t>(e.items[0].items[1].value);
    r.number = static_cast<uint16_t>(e.items[1].value);
  }
}

}  // namespace

int ScanLogBook(PelvarDriver* drv, _devdef* dev, _COS_DATA* buffer) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  if (!p || !buffer || buffer->tag != COS_ARRAY) return drv->SesErr(-10, "ScanLogBook(): m.b. ARRAY");
  std::vector<Record> records;
  try {
    records.assign(buffer->items.size(), Record{});
  } catch (const std::bad_alloc&) {
    return drv->SesErr(-11, "ScanLogBook(): no memory");
  }
  // The voltage-quality reads complete the records while the scan runs.
  struct Listed {
    PelvarPlc* p;
    // The records are local to the scan, so the pointer must be cleared on every return. Being
    // declared after them, this guard is destroyed first.
    ~Listed() { p->logBook = nullptr; }
  } listed{p};
  p->logBook = &records;
  Walk(drv, *buffer, records);
  // Results are ignored: without these logs the entries still go out, only lacking duration and
  // magnitude.
  for (int e = 1; e <= 3; ++e) drv->ReadDlms(dev, 1, 0, 99, 10, e, 255, 7, 2);

  const std::string file = LogBookFileName(p->PATH, *p->serial ? p->serial : p->SERNUMB);
  int lastNumber = 0;
  uint32_t lastTime = 0;
  // Must run before the first Append, so that the comparison is with the previous scan's last
  // event.
  LastLine(file, &lastNumber, &lastTime);
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) drv->DLLMessage(MSG_WARNING, "%s: %s\n", file.c_str(), strerror(errno));
  bool writing = false;
  for (size_t k = records.size(); k-- > 0;) {
    Record& r = records[k];
    // Covers both the records Walk never reached and entries the meter itself numbered 0.
    if (r.number == 0) continue;
    r.time = CosemTime2Mrk(reinterpret_cast<const utc*>(r.dateTime));
    const Event ev = Describe(r);
    char text[512];
    int n = snprintf(text, sizeof text, "[%02d,%02d] %s", r.type, r.param, ev.text.c_str());
    // n is the length the text needed, so it is checked before text + n is used. Hours are not
    // split into days: 90061 s gives 25ч 01м 01с.
    if (r.duration && n > 0 && static_cast<size_t>(n) < sizeof text)
      snprintf(text + n, sizeof text - n, " (Длительность %02uч %02uм %02uс; %gV)", r.duration / 3600,
               r.duration / 60 % 60, r.duration % 60, r.magnitude);
    drv->DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=%d CODE=%d TM=%u TEXT=\"%05d %s\"", dev->id, ev.level,
                    r.type * 256 + r.param, r.time, r.number, Quoted(text).c_str());
    if (ev.publishes) drv->PrintV(dev, ev.memind, 0, nullptr, ev.value, r.time, "%s", ev.name.c_str());
    // The number is 16 bits and wraps, so a later time also counts: after 65530, entry 2 is new by
    // its time. Once one entry is new, all that follow are written without comparing.
    if (!writing && (r.number > lastNumber || r.time > lastTime)) {
      writing = true;
      Append(fd, "; добавлено " + Formatted("%d/%m/%y %H:%M:%S", NowSec()) + "\n");
    }
    if (writing) {
      char line[640];
      // LastLine reads this layout back at the next scan; number width, blanks and date order must
      // change in both places together.
      snprintf(line, sizeof line, "%05d  %s  %s\n", r.number, Formatted("%d/%m/%y %H:%M:%S", r.time).c_str(), text);
      Append(fd, line);
    }
  }
  if (fd >= 0) close(fd);
  return 1;
}
