// Readout records, time stamps and the readout parser.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "../MemInd.h"
#include "Readout.h"
#include "ScanUtil.h"

using readout::Copy;
using readout::ScanText;

namespace {

constexpr char ETX = 3;

// A substring match also accepts addresses with a medium and channel prefix, such as "1-0:0.0.0".
bool Contains(const char* text, const char* part) { return strstr(text, part) != nullptr; }

}  // namespace

// The record is reset first, so a 0 return can leave the address and storage filled but never
// anything from an earlier record. "1.8.0*05(123.4*kWh)" gives address "1.8.0", key "1.8", index
// 0, separator '*', storage 5, value "123.4" and unit "kWh". A text that begins with '(' is valid
// and has an empty address, which ProfileLine takes as the start time of a profile.
int ScanRec(std::string_view text, _abgrec* rec) {
  *rec = _abgrec{};
  size_t pos = text.find_first_of("*&(");
  if (pos == std::string_view::npos) return 0;
  Copy(rec->address, text.substr(0, pos));
  // The key ends at the address's second '.' (its first when it has one).
  char key[sizeof rec->address];
  // The cut is made in a copy because rec->address must stay whole: ScanABG and the storage
  // searches compare it in full.
  memcpy(key, rec->address, sizeof key);
  char* cut = strchr(key, '.');
  if (cut && strchr(cut + 1, '.')) cut = strchr(cut + 1, '.');
  if (cut) {
    *cut = 0;
    rec->index = readout::Int(cut + 1);
  }
  if (text[pos] != '(') {
    rec->separator = text[pos];
    rec->storage = readout::Int(text.substr(pos + 1));
    pos = text.find('(', pos);
    if (pos == std::string_view::npos) return 0;
  }
  rec->MemInd = CalcMemInd(key, rec->index, rec->separator != ' ' ? 1 : 0);

  // On entry pos stands on the opening character. On success it moves past the closing one, so the
  // optional parts are read one after another in the fixed order bracket, quoted name, '@' period.
  auto closed = [&](char close, std::string_view* part) {
    const size_t end = text.find(close, pos + 1);
    if (end == std::string_view::npos) return false;
    *part = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
  };
  std::string_view value;
  if (!closed(')', &value)) return 0;
  const size_t star = value.find('*');
  Copy(rec->value, value.substr(0, star));
  if (star != std::string_view::npos) Copy(rec->unit, value.substr(star + 1));

  // Skips blanks and tests one character without consuming it, so an absent optional part leaves
  // pos ready for the next test.
  auto next = [&](char c) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    return pos < text.size() && text[pos] == c;
  };
  std::string_view part;
  if (next('(')) {
    if (!closed(')', &part)) return 0;
    Copy(rec->timeText, part);
  }
  if (next('"')) {
    if (!closed('"', &part)) return 0;
    rec->name.assign(part);
  }
  if (next('@')) rec->period = readout::Int(text.substr(pos + 1));
  return 1;
}

// The three forms with separators come first. If MakeSec yields 0 for one of them, the later forms
// are still tried. The forms of digits alone are told apart by length: 10 without a season digit,
// 11 with it, 13 with it and seconds.
uint32_t GetDateTime(std::string_view text) {
  int z, y, mo, d, h, mi, s;
  if (ScanText(text, "%d.%d.%d %d:%d", &d, &mo, &y, &h, &mi) == 5)
    if (uint32_t t = MakeSec(y, mo, d, h, mi, 0)) return t;
  if (ScanText(text, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) == 5)
    if (uint32_t t = MakeSec(y, mo, d, h, mi, 0)) return t;
  if (ScanText(text, "%d-%d-%d;%d:%d", &y, &mo, &d, &h, &mi) == 5)
    if (uint32_t t = MakeSec(y, mo, d, h, mi, 0)) return t;
  // The season digit: 2 UTC, else local time with that daylight flag.
  auto seasonal = [&](int sec) -> uint32_t {
    // An all-zero stamp means no time, and is caught before its zero month and day reach the
    // conversion.
    if (z == 0 && y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && sec == 0) return 0;
    if (z != 2) return MakeSec2(y, mo, d, h, mi, sec, z);
    // Fields that name no moment make the text a number.
    int year = y, month = mo;
    return CalendarFields(&year, &month, d, h, mi, sec) ? MakeSecGMT(year, month, d, h, mi, sec) : 0;
  };
  // "12401151230" splits into season 1, year 24, month 01, day 15, 12:30, and is converted as
  // local time with daylight flag 1.
  if (text.size() == 11 && ScanText(text, "%1d%2d%2d%2d%2d%2d", &z, &y, &mo, &d, &h, &mi) == 6) return seasonal(0);
  if (text.size() == 13 && ScanText(text, "%1d%2d%2d%2d%2d%2d%2d", &z, &y, &mo, &d, &h, &mi, &s) == 7)
    return seasonal(s);
  if (text.size() == 10 && ScanText(text, "%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi) == 5)
    return MakeSec(y, mo, d, h, mi, 0);
  return 0;
}

namespace {

bool ReadDate(abgfile* abg, std::string_view v) {
  int y, m, d;
  // The bodies are empty because each condition stores the fields itself while it scans. The forms
  // of digits alone need the exact length, since the 7-character form has a leading digit that
  // would shift the others.
  if (ScanText(v, "%d-%d-%d", &y, &m, &d) == 3) {
  } else if (ScanText(v, "%d.%d.%d", &d, &m, &y) == 3) {
  } else if (v.size() == 7 && ScanText(v, "%1d%2d%2d%2d", &abg->lead, &y, &m, &d) == 4) {
  } else if (v.size() == 6 && ScanText(v, "%2d%2d%2d", &y, &m, &d) == 3) {
  } else {
    return false;
  }
  // Two-digit years up to 69 fall in 2000 to 2069 and 70 to 99 in 1970 to 1999: "24" gives 2024,
  // "99" gives 1999.
  if (y < 1970) y += y <= 69 ? 2000 : 1900;
  if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1970) return false;
  abg->year = y;
  abg->month = m;
  abg->day = d;
  abg->dateKnown = true;
  return true;
}

bool ReadTime(abgfile* abg, std::string_view v) {
  int h, m, s;
  if (ScanText(v, "%d:%d:%d", &h, &m, &s) == 3) {
  } else if (v.size() == 7 && ScanText(v, "%1d%2d%2d%2d", &abg->lead, &h, &m, &s) == 4) {
  } else if (v.size() == 6 && ScanText(v, "%2d%2d%2d", &h, &m, &s) == 3) {
  } else {
    return false;
  }
  if (h > 59 || m > 59 || s > 59) return false;
  abg->hour = h;
  abg->minute = m;
  abg->second = s;
  abg->timeKnown = true;
  return true;
}

void ReadSerial(abgfile* abg, const char* value) {
  // A value that does not begin with a digit leaves both serial fields as they were, so a later
  // C.90.1 or C.1.0 record can still supply them.
  if (*value < '0' || *value > '9') return;
  abg->serialNumber = readout::Int(value);
  const size_t n = strlen(value);
  // Longer values keep their tail: "1234567890" gives "34567890".
  Copy(abg->serialText, std::string_view(value + (n > 8 ? n - 8 : 0)));
}

// The header of a profile (record 80): status, channel mask and period.
void ProfileHeader(abgfile* abg, const char* value) {
  const std::string_view v(value);
  // Returns an empty view past the end of a short header, where substr would throw.
  auto field = [&](size_t from, size_t n) { return from < v.size() ? v.substr(from, n) : std::string_view(); };
  abg->profileStatus = readout::Hex(field(0, 2)) & 0xFF;
  // Status bit 0x40 selects a mask of four hex digits instead of two, which moves the period from
  // offset 4 to 6. For "000515" the status is 0, mask 05 selects channels 1 and 3, and 15 minutes
  // become 900 seconds.
  const bool wide = abg->profileStatus & 0x40;
  const uint32_t mask = readout::Hex(field(2, wide ? 4 : 2));
  abg->profilePeriod = static_cast<uint32_t>(std::max(readout::Int(field(wide ? 6 : 4, 2)), 0)) * 60;
  // ProfileLine sizes each interval by this count, and channels[] keeps the channel number of each
  // position because the mask may have gaps.
  abg->nchannels = 0;
  for (int n = 0; n < (wide ? 16 : 8); ++n)
    if (mask & (1u << n)) abg->channels[abg->nchannels++] = n + 1;
  abg->profileHeader = true;
}

// A line of the profile: its start time, or one interval.
bool ProfileLine(abgfile* abg, const _abgrec& rec) {
  if (!rec.address[0]) {
    int y, mo, d, h, mi;
    // A start time that does not match leaves profileTime unchanged and is no error.
    if (ScanText(rec.value, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) == 5)
      abg->profileTime = MakeSec(y, mo, d, h, mi, 0);
    return true;
  }
  try {
    ProfileEntry e;
    e.time = abg->profileTime;
    e.status = readout::Hex(rec.address);
    e.values.resize(static_cast<size_t>(abg->nchannels));
    const std::string_view v(rec.value);
    // Each channel takes four hex digits. A line shorter than the channel list leaves the
    // remaining values at the zero set by resize.
    for (size_t j = 0; j < e.values.size() && 4 * j < v.size(); ++j)
      e.values[j] = static_cast<int32_t>(readout::Hex(v.substr(4 * j, 4)));
    abg->entries.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    Copy(abg->error, "Memory allocation error");
    return false;
  }
  // Goes to the next period boundary instead of just adding the period, so an uneven start is
  // aligned after its first interval: with 900 seconds, 1000 leads to 1800 and then 2700. A zero
  // period would divide by zero, so the time then stands still.
  if (const uint32_t p = abg->profilePeriod) abg->profileTime = (abg->profileTime / p + 1) * p;
  return true;
}

}  // namespace

// Reads the data set line by line, splits lines at '#' and sends each record to the handler for
// its address. Clock, serial, billing times and profile header go to their own fields, and what no
// branch claims goes to abg->records for GetMaxNum and GetMinNum to search.
int ScanABG(PelvarDriver* drv, _devdef* dev, abgfile* abg) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  FreeAbg(abg);
  *abg = abgfile{};
  readout::LineReader lines(p->dataSet.data(), p->dataSet.size());
  std::string_view line;
  size_t start;
  while (lines.Next(&line, &start)) {
    if (line[0] == '\\' && !abg->backslashSeen) {
      abg->backslashSeen = true;
      Copy(abg->backslash, line.substr(1));
    }
    // Records after each '#'; the text before the first is none.
    std::string_view rest = line;
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) rest = line.substr(hash + 1);
    for (bool more = true; more;) {
      const size_t end = rest.find('#');
      const std::string_view r = rest.substr(0, end);
      more = end != std::string_view::npos;
      if (more) rest = rest.substr(end + 1);
      if (r.empty()) continue;
      // The end mark stops the parse at once, with success, and what follows it is not looked at.
      if (r[0] == ETX || r[0] == '!') return 1;
      if (r[0] == '/') {
        Copy(abg->ident, r.substr(1));
        continue;
      }
      if (r.substr(0, 2) == "F(") {
        abg->errorCode = readout::Int(r.substr(2));
        continue;
      }
      if (r.substr(0, 2) == "P.") {
        // The profile answer from this line on.
        p->dataSet.erase(p->dataSet.begin(), p->dataSet.begin() + static_cast<std::ptrdiff_t>(start));
        return ScanLP_ZxD(drv, dev, abg);
      }
      _abgrec rec;
      if (!ScanRec(r, &rec)) {
        snprintf(abg->error, sizeof abg->error, "Error in '%.*s'", static_cast<int>(std::min<size_t>(r.size(), 100)),
                 r.data());
        // With FLAGS bit 0x10000 a malformed record ends the parse as a success: earlier records
        // are kept and abg->error still holds the text.
        return (p->FLAGS & 0x10000) ? 1 : 0;
      }
      // From record 80 on, each record is taken as a profile line, even if its address looks like
      // one of those below.
      if (abg->profileHeader) {
        if (!ProfileLine(abg, rec)) return 0;
        continue;
      }
      const char* a = rec.address;
      if (!strcmp(a, "12") || !strcmp(a, "0.9.2")) {
        if (!ReadDate(abg, rec.value)) {
          snprintf(abg->error, sizeof abg->error, "Формат даты '%s'. д.б. [YY]YY-MM-DD, DD.MM.YYYY или [z]YYMMDD",
                   rec.value);
          return 0;
        }
      } else if (!strcmp(a, "11") || !strcmp(a, "0.9.1")) {
        if (!ReadTime(abg, rec.value)) {
          snprintf(abg->error, sizeof abg->error, "Формат времени '%s'. д.б. HH:MM:SS или [z]HHMMSS", rec.value);
          return 0;
        }
      } else if ((!strcmp(a, "0.1.0") || Contains(a, "0.1.2")) && rec.separator != ' ') {
        // A value of up to 8 characters is shorter than any form GetDateTime accepts by length,
        // and takes no entry.
        if (strlen(rec.value) > 8) {
          BillingTime* slot = std::find_if(std::begin(abg->billing), std::end(abg->billing),
                                           [](const BillingTime& b) { return b.storage == -1; });
          // When all entries are taken, further billing times are dropped. An unreadable stamp
          // still takes its entry, with time 0, so FindTmSave can return 1 with a zero time.
          if (slot != std::end(abg->billing)) {
            slot->storage = rec.storage;
            slot->time = GetDateTime(rec.value);
            if (!slot->time) drv->DLLMessage(MSG_WARNING, "Не распознана метка времени '%s'\n", rec.value);
          }
        }
      } else if (!strcmp(a, "00")) {
        Copy(abg->rec00, rec.value);
      } else if (!strcmp(a, "0") || Contains(a, "0.0.0")) {
        ReadSerial(abg, rec.value);
      } else if (Contains(a, "C.90.1") || Contains(a, "C.1.0")) {
        // These addresses are a fallback. A "0" or "0.0.0" record overwrites the serial whenever
        // it comes, so it wins in either order.
        if (!abg->serialText[0]) ReadSerial(abg, rec.value);
      } else if (!strcmp(a, "80")) {
        ProfileHeader(abg, rec.value);
      } else {
        try {
          abg->records.push_back(std::move(rec));
        } catch (const std::bad_alloc&) {
          Copy(abg->error, "ERR03: memory error");
          return 0;
        }
      }
    }
  }
  return 1;
}

void FreeAbg(abgfile* abg) {
  std::vector<_abgrec>().swap(abg->records);
  std::vector<ProfileEntry>().swap(abg->entries);
}

int GetMaxNum(const abgfile* abg, const char* address) {
  int n = 0;
  for (const _abgrec& r : abg->records)
    if (!strcmp(r.address, address)) n = std::max(n, static_cast<int>(r.storage));
  return n;
}

int GetMinNum(const abgfile* abg, const char* address) {
  int n = 1000;
  for (const _abgrec& r : abg->records)
    if (r.separator != ' ' && !strcmp(r.address, address)) n = std::min(n, static_cast<int>(r.storage));
  return n;
}

int FindTmSave(const abgfile* abg, int storage, int skip, uint32_t* time) {
  if (storage == -1) return 0;  // the mark of a free entry
  for (const BillingTime& b : abg->billing) {
    // skip counts down only on entries whose storage matches, so skip 1 returns the second time of
    // that storage number.
    if (b.storage != storage || skip-- > 0) continue;
    *time = b.time;
    return 1;
  }
  return 0;
}

int GetPeriod(_devdef* dev, const _abgrec* rec) {
  if (rec->period != -1) return rec->period;
  const plc* p = dev ? dev->plc : nullptr;
  return p && (p->FLAGS & 0x200) ? 1 : 2;
}

char* DelSpace(char* text) {
  char* out = text;
  for (const char* s = text; *s; ++s)
    if (*s != ' ') *out++ = *s;
  *out = 0;
  return text;
}

const char* SelectRec(const char* text, char* out, size_t size) {
  const char* hash = strchr(text, '#');
  // size must be at least 1: one byte is kept for the end mark, and size - 1 would wrap around for
  // 0.
  const size_t n = std::min(hash ? static_cast<size_t>(hash - text) : strlen(text), size - 1);
  memcpy(out, text, n);
  out[n] = 0;
  return hash ? hash + 1 : nullptr;
}

char SeekChar(const char* text, const char* set) {
  // The order of the text decides, not that of the set: "a&b*" with the set "*&" gives '&'.
  const char* s = strpbrk(text, set);
  return s ? *s : 0;
}

int Shift4obis(const unsigned char* obis) { return obis[3] >= 7 && obis[3] <= 10 ? 0 : -1; }

int GetShift() { return 0; }

int GetFirstDay() { return 0; }
