// The Dasko driver's identity, thread, device records, configuration keys,
// job queue and publishing, and its scan of the concentrators.
#include "Dasko.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Clock.h"
#include "StopGrace.h"

// Runs a polling thread that serves a list of concentrators over one port, with one session per
// device while a connection or data is requested. A scan learns the address if needed, checks the
// clock and device, reads the configuration and pages through the meter addresses, then asks the
// meters for their versions under a shared time limit. Requests may be sent ahead and their
// answers collected later from a pending list. Configuration, jobs and publishing work on the same
// device record under the driver's lock, and a device must have its record from AddDevInfoEx
// before a turn will scan it.
const DriverIdent kDriverIdent = {"DASKO", {1, 0, 0, 1}, __DATE__};

driver* CreateDriver() { return new DaskoDriver(); }

// Begin runs once before the first turn, because it gives the devices their gates. The sleep comes
// before each turn, so an idle driver does not spin. Turn returns false just after Shutdown has
// finished, which makes 1 the result of an orderly stop.
int DLLTask(driver* drv) {
  auto* d = static_cast<DaskoDriver*>(drv);
  d->Begin();
  for (;;) {
    d->Sleep2(DaskoDriver::kLoopMs);
    if (!d->Turn()) return 1;
  }
}

namespace {

// Low byte first: 78 56 34 12 gives 0x12345678. The upper bytes are widened to unsigned before the
// shift, so a top byte of 0x80 or more does not run into the sign bit of an int.
uint32_t GetLe32(const unsigned char* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Base-40 value of a key of at most five characters ('0'-'9' 0-9, 'A'-'Z'
// 11-36, '.' 37); 0 for a longer key or one with another character.
uint32_t CalcInd(const char* key) {
  const size_t n = strlen(key);
  if (n == 0 || n > 5) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(toupper(static_cast<unsigned char>(key[i])));
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 11;
    else if (c == '.') d = 37;
    else return 0;
    // Earlier characters weigh more: "1A2" gives 1, then 1 * 40 + 11 = 51, then 51 * 40 + 2 =
    // 2042.
    v = v * 40 + static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

// Brings a reused record back to its defaults before a device string is applied again, so a key
// dropped from the string does not keep its old value.
void DaskoPlc::Reset() {
  // Replaces just the base part of the record. It has to come first, as it would wipe base fields
  // set before it.
  static_cast<plc&>(*this) = plc{};
  DEVNUM = 0;
  Copy(SERNUMB, sizeof SERNUMB, "???");
  // PrintLG takes -1 as "no period"; a 0 here would be sent out as PERIOD=0.
  ovPeriod = -1;
  lastAddress = 0;
  segments = 0;
  meters.clear();
  pending.clear();
  TRYCONN = 3;
  AUTOSYNCH = PROTMODE = 0;
  NEWRATE = -1;
  zavekWeb = lineSwitch = mx16 = pik16 = 0;
  memset(password, 0, sizeof password);
  GROUP[0] = MX16START[0] = PIK16START[0] = MX16STOP[0] = 0;
  jobMode = 0;
  jobs.clear();
  jobs.shrink_to_fit();
}

// ---- slots

int DaskoDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  DaskoPlc* p = Plc(dev);
  if (!p) {
    p = new (std::nothrow) DaskoPlc();
    if (!p) return 0;
    dev->plc = p;
  } else {
    p->Reset();
  }
  const char* text = dev->devstr ? dev->devstr : "";
  // The string can carry PASSW, so the log gets it through MaskDevString.
  DLLMessage(MSG_LOG, "Pelvar.AddDevInfoEx(%d,%s)\n", dev->id, MaskDevString(text).c_str());
  // Syntax is handed a writable copy, so the string held by the device stays as it was.
  std::vector<char> copy(text, text + strlen(text) + 1);
  // One pair for every two bytes plus two spare: ten characters make 11 bytes and 7 pairs. The
  // loop below stops at a null key, so the list needs an unused entry at its end.
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  // A syntax error gives a warning and no more: the pairs that were read are still applied and the
  // device is accepted.
  if (Syntax(copy.data(), pairs.data(), static_cast<int>(pairs.size())) < 0)
    DLLMessage(MSG_WARNING, "Ошибка в строке устройства %d: %s", dev->id, MaskDevString(text).c_str());
  for (const KeyPar* kp = pairs.data(); kp->key; ++kp) ApplyKey(dev, p, kp->key, kp->value);
  return 1;
}

void DaskoDriver::ApplyKey(_devdef* dev, DaskoPlc* p, const char* key, const char* value) {
  auto is = [key](const char* name) { return strcmp(key, name) == 0; };
  if (is("GATE")) {
    if (GateSyntax(dev, value) < 0) {
      char err[kErrText];
      GetLastError(err, sizeof err);
      DLLMessage(MSG_WARNING, "Ошибка в %s - %s", MaskDevString((std::string("GATE=") + value).c_str()).c_str(), err);
    }
  } else if (is("MX16START")) {
    Copy(p->MX16START, sizeof p->MX16START, value);
    p->lineSwitch = p->mx16 = 1;
  } else if (is("PIK16START")) {
    Copy(p->PIK16START, sizeof p->PIK16START, value);
    p->lineSwitch = p->pik16 = 1;
  } else if (is("MX16STOP")) {
    Copy(p->MX16STOP, sizeof p->MX16STOP, value);
    p->lineSwitch = p->mx16 = 1;
  } else if (is("PASSW")) {
    // Six digits; the marker of the key id is the framework's.
    const char* pw = value[0] == '@' || value[0] == '#' ? value + 1 : value;
    const size_t n = strlen(pw);
    // Digits are stored as values 0 to 9, not as characters. A missing or wrong character leaves
    // the 0 set by Reset at its place and warns once: "12a4" gives 1 2 0 4 0 0 with three
    // warnings. Characters beyond the array are ignored.
    for (size_t i = 0; i < sizeof p->password; ++i) {
      if (i < n && isdigit(static_cast<unsigned char>(pw[i])))
        p->password[i] = static_cast<uint8_t>(pw[i] - '0');
      else
        DLLMessage(MSG_WARNING, "Недопустимый пароль (нужно шесть цифр)\n");
    }
  } else if (is("TRYCONN")) {
    // A 0 is accepted but raised to 1, so an exchange gets at least one try.
    if (TakeKey(key, value, 0, kMostTries, kKeyWhole, &p->TRYCONN)) p->TRYCONN = std::max(p->TRYCONN, 1);
  } else if (is("ECHO")) {
    TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->ECHO);
  } else if (is("AUTOSYNCH")) {
    TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->AUTOSYNCH);
  } else if (is("GROUP")) {
    Copy(p->GROUP, sizeof p->GROUP, value);
  } else if (is("PHB")) {
    // Kept in the driver, not in the device record: with several devices the last PHB applied
    // wins.
    Copy(phone, sizeof phone, value);
  } else if (is("SERNUMB")) {
    Copy(p->SERNUMB, sizeof p->SERNUMB, value);
  } else if (is("DEVNUM")) {
    TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->DEVNUM);
  } else if (is("ZAVEKWEB")) {
    p->zavekWeb = 1;
  } else if (is("NEWRATE")) {
    if (TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->NEWRATE)) p->NEWRATE = std::min(p->NEWRATE, 5);
  } else if (is("FLAGS") || is("FLAGS0")) {
    uint32_t bits = p->FLAGS;
    // FLAGS adds bits and FLAGS0 removes them, so their order in the string matters. Starting from
    // 0, FLAGS with bits 6 and then FLAGS0 with bits 2 leaves 4; the other way round leaves 6.
    if (TakeKey(key, value, 0, UINT32_MAX, kKeyBits, &bits)) {
      if (is("FLAGS"))
        p->FLAGS |= bits;
      else
        p->FLAGS &= ~bits;
    }
  } else if (is("PROTMODE")) {
    TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->PROTMODE);
  } else if (is("NAME") || is("WSILENT") || is("REVERS") || is("RESP")) {
    // the framework's device parser took them
  } else {
    UnknownKey(key, value);
  }
}

int DaskoDriver::DevString(_devdef* dev, char* text) {
  DaskoPlc* p = Plc(dev);
  if (!p || !text) return 0;
  ExtLock g(this, __LINE__);
  long long time = 0, id = 0;
  // Both numbers must be there. A time of 0 queues nothing and just turns job mode on. QueAdd
  // takes the lock again while it is held here, so ExtLock has to allow nesting within a thread.
  if (sscanf(text, "JOB=%lld,%lld", &time, &id) == 2) {
    p->jobMode = 1;
    if (time != 0) QueAdd(dev, static_cast<uint32_t>(id), static_cast<uint32_t>(time));
    return 1;
  }
  // "SYNCH=" is refused: no clock is set here, and a 1 would confirm a
  // correction that never happens.
  return 0;
}

// ---- job queue

int DaskoDriver::QueAdd(_devdef* dev, uint32_t id, uint32_t time) {
  DaskoPlc* p = Plc(dev);
  if (!p) return 0;
  ExtLock g(this, __LINE__);
  // A job already queued counts as success and is not added twice.
  for (const DaskoJob& j : p->jobs)
    if (j.id == id && j.time == time) return 1;
  try {
    // Capacity is requested in steps of kJobStep, instead of being left to the vector's own
    // growth.
    if (p->jobs.size() == p->jobs.capacity()) p->jobs.reserve(p->jobs.size() + kJobStep);
    p->jobs.push_back({time, id});
  } catch (const std::bad_alloc&) {
    // When memory runs out the whole queue is given up, not just the new job; the 0 tells the
    // caller that nothing is queued.
    p->jobs.clear();
    p->jobs.shrink_to_fit();
    return 0;
  }
  return 1;
}

int DaskoDriver::QueDel(_devdef* dev, uint32_t id, uint32_t time) {
  DaskoPlc* p = Plc(dev);
  if (!p) return 0;
  ExtLock g(this, __LINE__);
  for (DaskoJob& j : p->jobs)
    if (j.id == id && j.time == time) {
      // The entry is marked with time 0 and stays in the vector, so other jobs keep their places.
      // DevString never queues a time of 0, which keeps the mark distinct from jobs added there.
      // The result is 1 even when no such job was found.
      j.time = 0;
      break;
    }
  return 1;
}

void DaskoDriver::QueDestroy(_devdef* dev) {
  DaskoPlc* p = Plc(dev);
  if (!p) return;
  ExtLock g(this, __LINE__);
  p->jobs.clear();
  p->jobs.shrink_to_fit();
}

// ---- publishing

uint32_t DaskoDriver::PrintLG(_devdef* dev, uint32_t code, uint32_t index, uint32_t isArchive, Reading value,
                              uint32_t time) {
  DaskoPlc* p = Plc(dev);
  if (!p) return 0;
  ExtLock g(this, __LINE__);
  char key[16];
  snprintf(key, sizeof key, "%X", code);
  // A code owns 400 numbers, 4 to an index, so indexes 0 to 99 stay within its range; the lowest
  // bit tells archive from current. Code 0x1A2 has the key value 2042, so its archive value at
  // index 3 gets 1000 + 816800 + 12 + 1 = 817813.
  uint32_t memind = 1000u + 400u * CalcInd(key) + 4u * index + (isArchive ? 1u : 0u);
  // The overrides are for this one publication.
  if (p->ovMemInd) memind = p->ovMemInd;
  const std::string name = p->ovName ? p->ovName : "";
  const std::string unit = p->ovUnit ? p->ovUnit : "";
  const int32_t period = p->ovPeriod;
  const uint32_t attr = p->ovAttr ? static_cast<uint32_t>(p->ovAttr) : 1u;
  // Cleared before the first return below, so that the next publication cannot inherit them,
  // whichever way this one ends.
  p->ovMemInd = 0;
  p->ovName = p->ovUnit = nullptr;
  p->ovPeriod = -1;
  p->ovAttr = 0;
  p->ovKeepJob = 0;  // this driver marks no job from here
  const bool noInfo = NoInfo(&value.value) != 0;
  // A variable already known just gets its value. Without a usable value nothing is published, but
  // the caller still receives the number.
  if (vardef* v = LookVar(dev, memind, '?')) {
    if (noInfo) return memind;
    if (!isArchive && time == 0)
      FreshVarDbl(v, value);
    else
      AddArcFlt(dev, v, value, time, attr);
    return memind;
  }
  if (!isArchive && time == 0) time = NowSec();
  // An unknown variable is announced to the kernel by a NEWOBJ line, which also carries its first
  // value. When there is no value, the line still goes out without the value, time and attribute.
  std::string line = "NEWOBJ=" + std::to_string(memind) + " DEV=" + LineWord(p->SERNUMB) +
                     " DEVID=" + std::to_string(dev->id);
  if (!name.empty()) line += std::string(" NAME=\"") + Quoted(name.c_str()).c_str() + "\"";
  if (period != -1) line += " PERIOD=" + std::to_string(period);
  if (!unit.empty()) line += std::string(" UNIT=\"") + Quoted(unit.c_str()).c_str() + "\"";
  if (!noInfo) {
    char num[400];
    Dbl2Str(num, value);
    line += std::string(isArchive ? " ARC=" : " CUR=") + num + " TM=" + std::to_string(static_cast<int>(time)) +
            " ATTR=" + std::to_string(static_cast<int>(attr));
  }
  DLLMessage(MSG_KERNEL, "%s", line.c_str());
  return memind;
}

// ---- the thread

void DaskoDriver::Begin() {
  // The lock is taken anew for each device instead of being held over the whole walk. A gate that
  // cannot be set is logged and the device stays in use.
  for (_devdef* dev = NextDevice(nullptr); dev; dev = NextDevice(dev)) {
    ExtLock g(this, __LINE__);
    DaskoPlc* p = Plc(dev);
    if (!p) continue;
    p->serial[0] = 0;
    char gate[32];
    snprintf(gate, sizeof gate, "DASKO:%u", p->DEVNUM);
    if (GateSyntax(dev, gate) != 1) LogLastError(MSG_WARNING);
    p->lastAddress = p->DEVNUM;
  }
}

_devdef* DaskoDriver::NextDevice(_devdef* dev) {
  ExtLock g(this, __LINE__);
  return dev ? dev->next : devs;
}

void DaskoDriver::LogLastError(int type) {
  char err[kErrText];
  GetLastError(err, sizeof err);
  DLLMessage(type, "%s\n", err);
}

bool DaskoDriver::Turn() {
  if (stop.load() != 0) {
    Shutdown();
    return false;
  }
  // The link-down flag is cleared as the close is started, so one report of a lost link leads to
  // one close.
  if ((flags.load() & DRV_LINKDOWN) || portState.load() == PORT_ERROR) {
    flags &= static_cast<uint16_t>(~DRV_LINKDOWN);
    ClosePort();
  }
  // Either the driver's own connect flag or a request bit on one device is enough; the scan then
  // covers the whole list.
  bool wanted = (flags.load() & DRV_CONNECT) != 0;
  for (_devdef* dev = NextDevice(nullptr); dev && !wanted; dev = NextDevice(dev))
    wanted = (dev->req & (REQ_CUR | REQ_ARC | REQ_LINK)) != 0;
  if (!wanted) return true;
  curDev = NextDevice(nullptr);
  // Each concentrator's scan is a session of its own, ended by its own
  // message with its own result.
  if (OpenPort() != 1) {
    // Why the port did not open, said in each concentrator's end: a
    // session's begin forgets the errors before it.
    char why[kErrText];
    GetLastError(why, sizeof why);
    for (_devdef* dev = NextDevice(nullptr); dev; dev = NextDevice(dev)) {
      if (!Plc(dev) || !SessionBegin(dev)) continue;
      EndReason(dev, -21, "can't open port; %s", why[0] ? why : "-");
      EndConcentrator(dev, -21);
    }
    return true;
  }
  // A stop request is noticed between devices too, so the remaining ones are not started.
  for (_devdef* dev = NextDevice(nullptr); dev && !stop.load(); dev = NextDevice(dev)) {
    if (!Plc(dev) || !SessionBegin(dev)) continue;
    int result;
    // The link throws when the port closes or a stop is asked mid-scan.
    try {
      result = Scan(dev);
    } catch (const std::exception& e) {
      result = SesErr(-9, "%s", e.what());
    } catch (...) {
      result = SesErr(-9, "Аппаратный сбой");
    }
    // Reached after a normal return and after an exception alike, so a session that began is also
    // ended.
    EndConcentrator(dev, result);
  }
  // The request bits stay: the scan repeats while the kernel keeps one set.
  return true;
}

void DaskoDriver::EndConcentrator(_devdef* dev, int result) {
  // The error text is logged before SessionEnd is called. A result of 0 counts as a failure here.
  if (result < 1) {
    char err[kErrText];
    GetLastError(err, sizeof err);
    if (err[0]) DLLMessage(MSG_WARNING, "%s", err);
  }
  SessionEnd(dev, result);
}

void DaskoDriver::Shutdown() {
  DLLMessage(MSG_LOG, "Shutdown, initiate to ClosePort()");
  if (!curDev) curDev = NextDevice(nullptr);
  ClosePort();
  // Up to the stop's grace, less 3 s for the close that follows.
  while (portState.load() == PORT_DISCONNECTING && StopGraceLeft(*this) > 3000) Sleep2(100);
  if (portState.load() == PORT_CLOSED) ModemKey("STATE", "Рассоединен");
  Sleep2(500);
  Sclose();
  // Set last, once the port has been closed, so whoever sees 2 knows that this thread is done with
  // the port.
  stop = 2;
}

// Mode 3 joins the two halves that Query uses apart, 2 to send and 1 to read. The answer
// overwrites the request in buf, so callers must fill in the command again before the next call
// and leave room for the answer.
int DaskoDriver::Command(_devdef* dev, unsigned char* buf, int n) { return WR225(dev, buf, n, 0, 3); }

int DaskoDriver::Scan(_devdef* dev) {
  DaskoPlc* p = Plc(dev);
  if (!p) return 0;
  curDev = dev;
  unsigned char b[256];
  // Asked once: the learned address replaces the marker, so later scans skip this step. Answer
  // bytes 34 12 after the first give 0x1234.
  if (p->DEVNUM == kUnknownAddress) {
    b[0] = CMD_UART;
    if (Command(dev, b, 1) != 3) return SesErr(-23, "Ошибка чтения UART-идентификатора");
    const uint32_t address = b[1] | static_cast<uint32_t>(b[2]) << 8;
    {
      ExtLock g(this, __LINE__);
      p->DEVNUM = address;
      // Begin built the gate from the unknown number, so it needs the learned address as well.
      if (gate* gw = GateFind(dev, kGateDasko)) gw->p1 = static_cast<int32_t>(address);
    }
    DLLMessage(MSG_INFO, "DEVNUM=%d (%04X)\n", static_cast<int>(address), address);
  }
  const uint32_t address = p->DEVNUM;
  p->lastAddress = address;
  DLLMessage(MSG_INFO, "     === Сканирование концентратора %04X ===\n", address);

  b[0] = CMD_CLOCK;
  if (Command(dev, b, 1) != 8) return SesErr(-23, "Ошибка чтения часов-календаря");
  {
    ExtLock g(this, __LINE__);
    snprintf(p->serial, sizeof p->serial, "DASKOPLCII_%04X", address);
    p->type = kDeviceType;
    p->sessionStart = NowSec();
    // Dropped before the new reading, so a difference from an earlier session is not relied on
    // when this clock turns out to be no date.
    p->clockKnown = 0;
  }
  const int checked = CheckDevice(dev, nullptr);
  if (checked <= 0) return checked;
  // Month and day come counted from 0, hence the + 1 on each; b[4] is not used.
  const uint32_t clock = MakeSec(b[7], b[6] + 1, b[5] + 1, b[3], b[2], b[1]);
  char shown[64];
  FormatTime(shown, "%c", clock);
  // A clock that is no date gives no difference.
  if (clock) CheckStdParameter(dev, clock, 500);
  DLLMessage(MSG_INFO, "Время в концентраторе - %s\n", shown);

  DLLMessage(MSG_INFO, "PLC-II: чтение конфигурации\n");
  b[0] = CMD_CONFIG;
  if (Command(dev, b, 1) != 2) return SesErr(-23, "Ошибка чтения конфигурации концентратора");
  static const struct {
    int bit;
    const char* line;
  } kBits[] = {
      {0, "ScanEnable           = %d\n"}, {1, "OptEnable            = %d\n"}, {2, "CheckEnable          = %d\n"},
      {3, "ExeEnable            = %d\n"}, {4, "PListReadOnly        = %d\n"}, {6, "CaptureEnable        = %d\n"},
      {7, "DayLightSavingEnable = %d\n"},
  };
  DLLMessage(MSG_INFO, "Конфигурация концентратора:\n");
  const unsigned config = b[0];
  for (const auto& f : kBits) DLLMessage(MSG_INFO, f.line, static_cast<int>((config >> f.bit) & 1));

  b[0] = CMD_SEGMENTS;
  if (Command(dev, b, 1) != 2) return SesErr(-23, "Ошибка чтения SNUM");
  p->segments = b[1];
  DLLMessage(MSG_INFO, "PLC-II: Количество сегментов SNUM=%d\n", p->segments);

  std::vector<uint32_t> addresses;
  for (int page = 0; page < kPages; ++page) {
    b[0] = CMD_PAGE;
    b[1] = static_cast<unsigned char>(page);
    const int r = Command(dev, b, 2);
    if (r < 0) return SesErr(-23, "Ошибка чтения списка адресов");
    // Two leading bytes, then four for each address: 14 bytes hold 3 addresses, and a trailing
    // part of an address is dropped. An answer too short for one address gives 0 and ends the
    // listing, as an empty page does.
    const int n = r > 2 ? (r - 2) / 4 : 0;
    DLLMessage(MSG_INFO, "--- Страница %d : %d устройств\n", page, n);
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      const uint32_t a = GetLe32(b + 2 + 4 * i);
      addresses.push_back(a);
      DLLMessage(MSG_INFO, "Доступно устройство %x\n", a);
    }
  }

  p->meters.clear();
  // The meters listed share one bound: one answer each, so that the tries of
  // silent meters end once the answers of the listing would have.
  size_t asked = 0;
  {
    LineBound bound(*this, ListingMs(dev, addresses.size()));
    // The last meter is asked with QUERY_NOW, which also collects whatever is still queued. The
    // count goes up after a query, so when the bound passes, asked is the number of meters really
    // queried.
    for (; asked < addresses.size() && !bound.Passed(); ++asked)
      Query(dev, CMD_METER, addresses[asked], 0, asked + 1 < addresses.size() ? QUERY_QUEUE : QUERY_NOW);
    // Requests left queued when the bound passed get their answers' reads.
    for (const DaskoPending& q : p->pending)
      if (Query(dev, q.command, q.address, q.value, QUERY_COLLECT) < 0) LogLastError(MSG_INFO);
    p->pending.clear();
  }
  DLLMessage(MSG_INFO, "Концентратор %04X содержит %d счётчиков\n", address, static_cast<int>(p->meters.size()));
  // A listing cut short is an error, though the meters already read stay in the record. With 50
  // addresses and 30 asked, the text reports 20.
  if (asked < addresses.size())
    return SesErr(-8, "Время опроса списка истекло, не опрошено %d счётчиков",
                  static_cast<int>(addresses.size() - asked));
  return 1;
}

uint32_t DaskoDriver::MeterMs(_devdef* dev) {
  _devdef* const was = curDev;
  // AnswerLimit is handed the driver and not the device, so curDev is pointed at dev for the two
  // calls and put back afterwards.
  curDev = dev;
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 0));
  // The request's frame (a five-byte payload) and the answer's (eight).
  const uint32_t ms = Receiving::AnswerLimit(*this, 0, 5 + kFrameBytes) + Receiving::AnswerLimit(*this, resp, 8 + kFrameBytes);
  curDev = was;
  return ms;
}

uint32_t DaskoDriver::ListingMs(_devdef* dev, size_t meters) {
  // Multiplied in 64 bits and capped at 2147483647 ms, so a long list cannot wrap round to a short
  // limit. An empty list gives 0.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{MeterMs(dev)} * meters, UINT32_MAX / 2));
}

int DaskoDriver::Query(_devdef* dev, uint8_t command, uint32_t address, uint32_t value, int mode) {
  DaskoPlc* p = Plc(dev);
  if (!p) return 0;
  // A device without queued requests has each answer read before the next request goes out.
  if (mode == QUERY_QUEUE && !dev->queuedRequests) mode = QUERY_NOW;
  if (mode != QUERY_COLLECT) {
    unsigned char b[5];
    b[0] = command;
    PutLe32(b + 1, address);
    const int sent = WR225(dev, b, 5, 0, 2);
    // A request that could not be sent is left out of pending, so no time is spent waiting for its
    // answer.
    if (sent < 0)
      LogLastError(MSG_INFO);
    else
      p->pending.push_back({command, address, value});
    // Queued requests return here unread until kMaxPending of them have gathered; the one that
    // fills the list collects them all.
    if (mode == QUERY_QUEUE && p->pending.size() < kMaxPending) return sent < 0 ? sent : 1;
    int result = sent;
    // Answers are read in the order the requests were sent. The inner calls use QUERY_COLLECT,
    // which does not touch pending, so the list may be walked meanwhile. The last result collected
    // is the one returned.
    for (const DaskoPending& q : p->pending) {
      result = Query(dev, q.command, q.address, q.value, QUERY_COLLECT);
      if (result < 0) LogLastError(MSG_INFO);
    }
    p->pending.clear();
    return result;
  }

  int r = 0;
  // The first read is made even when no line time is left; further ones need some. A retry just
  // reads again, without sending the request a second time.
  for (int attempt = 0; attempt < std::max(p->TRYCONN, 1) && (attempt == 0 || LineLeft() > 0); ++attempt) {
    unsigned char b[256];
    r = WR225(dev, b, static_cast<int>(sizeof b), 0, 1);
    if (r <= 0) {
      DLLMessage(MSG_INFO, "error %d\n", r);
      continue;
    }
    if (command == CMD_METER && r == 8) {
      const uint32_t from = GetLe32(b + 1);
      // An answer from another meter is logged but not recorded for this address. It still ends
      // the read, with its length as the result.
      if (from != address) {
        DLLMessage(MSG_INFO, "Счётчик %x : ответ пришёл от %x\n", address, from);
      } else {
        p->meters.push_back({address, b[6]});
        // The version byte holds two numbers of four bits: 0x23 is shown as 2.3.
        DLLMessage(MSG_INFO, "Счётчик %x : VER=%d.%d HP=%d\n", address, b[5] >> 4, b[5] & 15, b[6]);
      }
    } else if (command == CMD_METER && r == 5) {
      DLLMessage(MSG_INFO, "plcid=%x - модем?\n", GetLe32(b + 1));
    }
    return r;
  }
  return SesErr(r, "Device not answer");
}
