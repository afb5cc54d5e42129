// ACTION 5: on-demand poll of the requested devices through driver sessions.
#include "xml/XmlDevQuery.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "calc/CalcJob.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "calc/Depend.h"
#include "base/KernelInfo.h"
#include "base/Portable.h"
#include "base/Registry.h"
#include "base/SMsg.h"
#include "base/Settings.h"
#include "SharedSection.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "xml/joblist.h"
#include "drivers/ReadPointers.h"
#include "drivers/RunDLL.h"
#include "db/tesmoradb.h"
#include "xml/XmlReads.h"

namespace {

constexpr uint32_t kSleepMs = 100;
// How long the end messages of a session the server's stop cut are read.
constexpr uint32_t kStopReadMs = 3000;
constexpr int kMsgText = 1024;
// A line of driver text is emitted once it holds more than this.
constexpr size_t kLineMax = 256;
// Calculated parameters are replaced by their sources at most this often.
constexpr int kExpandPasses = 5;
constexpr uint32_t kAttrRepoll = 0x400;  // 'F': a stored period polled again
constexpr uint32_t kAttrNoValue = 0x10;  // '-'

DevQuerySessions& Sessions() {
  static DevQuerySessions sessions = DevQueryNoSessions();
  return sessions;
}

std::string Str(uint32_t off) {
  const char* s = off ? StrCash(static_cast<int>(off)) : nullptr;
  return s ? s : "";
}

// The server's stop, or its end (a server killed sets no stop flag): the
// poll ends as at a stop.
bool ShutdownSet() { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0 || CashMainEnded(); }

void* Arg(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Whether `serial` is one of the whole serial numbers listed in `list`.
bool Excluded(const char* list, const std::string& serial) {
  if (!list || serial.empty()) return false;
  const char* sep = " ,;\t\r\n";
  for (const char* p = list; *p;) {
    p += std::strspn(p, sep);
    const size_t n = std::strcspn(p, sep);
    if (n == serial.size() && std::strncmp(p, serial.c_str(), n) == 0) return true;
    p += n;
  }
  return false;
}

// What the poll reads of a parameter's cache entry.
struct ParInfo {
  uint32_t oid = 0;
  uint32_t memInd = 0;
  int period = 0;
  uint32_t calc = 0;
  std::string serial, name, unit;
  bool hasUnit = false;
};

bool ReadPar(cashcnf* e, ParInfo* p) {
  if (!e || (e->oid & kKindMask) != kKindParam) return false;
  p->oid = e->oid & kIdMask;
  p->memInd = e->MemInd;
  p->period = e->Period;
  p->calc = e->Calc;
  p->serial = Str(e->oSerial);
  p->name = Str(e->oName);
  const char* unit = e->oUnit ? StrCash(static_cast<int>(e->oUnit)) : nullptr;
  p->hasUnit = unit != nullptr;
  p->unit = unit ? unit : "";
  return true;
}

bool ParByOid(uint32_t oid, ParInfo* p) {
  if (!CurCashQueInit()) return false;
  CASH_LOCK(lock);
  return ReadPar(CurCashGet(kKindParam, oid & kIdMask, 0), p);
}

bool ParByMemInd(uint32_t memInd, const std::string& serial, ParInfo* p) {
  if (!CurCashQueInit()) return false;
  CASH_LOCK(lock);
  return ReadPar(FindByMemInd(memInd, serial.c_str()), p);
}

// The device and connection a poll uses.
struct DevInfo {
  uint32_t devId = 0;
  uint32_t connId = 0;
  std::string connName, name;
  bool active = false;
};

class DevQuery {
 public:
  DevQuery(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx), s_(Sessions()) {
    when_.out = out;
    when_.cb = cb;
    when_.cbContext = ctx;
  }

  void Run() {
    startMs_ = ts::GetClock().MonotonicMs();
    // Values the way into the database refuses from here on are the poll's to tell.
    s_.refusedCounts(refusedBefore_);
    Tell(nullptr, nullptr, "Tesmora.dll v.%d.%d.%d.%d  '%s'", 2, 9, 0, 9200, __DATE__);
    exclude_ = GetPar(keys_, "EXCLUDE");
    Prepare();
    // From here on the poll files what the meters answer.
    XmlJobRan();
    int passes = tries_ < 2 ? 1 : tries_;
    for (;;) {
      Pass();
      out_->SetTimeProp(out_->Root(), "modified", ts::Now());
      if (stop_ || --passes <= 0 || Expired()) break;
      if (!hold_) CloseSession();
      ts::SleepMs(2000);
    }
    ran_ = true;
  }

  void Fail(const char* text) {
    DebugMsg("XmlDevQuery() exception: %s", text);
    out_->AddMessage(Top(), "err", "%s", text);
    if (cb_) cb_(text, ctx_);
    result_ = -1;
  }

  void Finish() {
    // The server's stop, wherever the poll met it: the session under way
    // ends, the stop is named with the devices it left unpolled.
    if (!polling_.empty()) {
      int result = -1;
      if (!stop_) {
        if (ShutdownSet())
          ServerStopped(&result);
        else
          ServerStopped(&result, "the poll was broken off", "Опрос прерван");
      }
      DeviceEnded(result);
    }
    if (at_ && (stop_ || !ran_)) {
      int left = unpolled_;
      for (xmlNodePtr d = zelxml::Next(at_); d; d = zelxml::Next(d)) left += XmlIs(d, "device") ? 1 : 0;
      if (left) Say("err", "Не опрошено устройств: %d", left);
      at_ = nullptr;
    }
    if (session_) {
      out_->AddMessage(top_, "inf", "Расоединяемся..");
      CloseSession();
      out_->AddMessage(top_, "inf", "Выполнено рассоединение");
    }
    if (opened_) Filed();
    data_.Close();
    out_->AddMessage(Top(), "msg", "Опрос завершен. Код %d", result_);
    jobs_.Reset();
  }

  int result() const { return result_; }

 private:
  // ---- preparation ----

  void Prepare() {
    query_ = XmlOne(in_->Root(), "query");
    if (!query_) throw TsError("section 'query' absent");
    const char* fromText = TesmoraXmlAttr(query_, keys_, "from");
    if (!fromText) {
      in_->SetPropA(query_, "from", "DAY2");
      fromText = "DAY2";
    }
    const char* toText = TesmoraXmlAttr(query_, keys_, "to");
    if (!toText) {
      in_->SetPropA(query_, "to", "CURRENT");
      toText = "CURRENT";
    }
    fromText_ = fromText;
    toText_ = toText;
    from_ = XmlRequestTime("from", fromText);
    to_ = XmlRequestTime("to", toText);
    if (to_ < from_) throw TsError("Неверный диапазон: from > to");
    XmlCheckSelectTimes(query_);
    CheckSelectNumbers();
    fsmart_ = Int("fsmart", 1) != 0;
    fallpar_ = Int("fallpar", 0) != 0;
    fdebug_ = Int("fdebug", 0) != 0;
    flog_ = Int("flog", 1) != 0;
    when_.save = static_cast<uint32_t>(Int("save", 3));
    forceConn_ = Int("force_conn", -1);
    tries_ = Int("try", 0);
    hold_ = Int("hold", 1) != 0;
    if (TesmoraXmlAttr(query_, keys_, "seslim")) {
      seslim_ = Int("seslim", 0);
      char line[32];
      std::snprintf(line, sizeof line, "SESLIM=%d", seslim_);
      if (cb_) cb_(line, ctx_);
    }

    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    out_->SetTimeProp(data, "from", from_);
    out_->SetTimeProp(data, "to", to_);
    if (flog_) top_ = out_->NodeCreate(data, "log");
    when_.select = out_->NodeCreate(data, "select");

    select_ = XmlOne(query_, "select");
    if (!select_) throw TsError("section 'select' absent");
    for (int i = 0; i < kExpandPasses && Expand(); ++i) {
    }
  }

  // The numbers of the devices and parameters (`synch`, `period`) are read
  // before any device is polled: a bad one refuses the request.
  void CheckSelectNumbers() {
    for (xmlNodePtr d = zelxml::Children(XmlOne(query_, "select")); d; d = zelxml::Next(d)) {
      if (!XmlIs(d, "device")) continue;
      XmlDecimalProp(d, "synch", 0);
      for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p))
        if (XmlIs(p, "par")) XmlParPeriod(p);
    }
  }

  // A whole decimal int, or the request is refused naming the key.
  int Int(const char* name, int dflt) {
    return static_cast<int>(XmlNumberAttr(query_, keys_, name, dflt, INT_MIN, INT_MAX));
  }

  // The range attribute of a request element, else of its parents.
  std::string RangeText(xmlNodePtr par, xmlNodePtr dev, const char* name) {
    for (xmlNodePtr n : {par, dev})
      if (const char* v = zelxml::GetPropA(n, name)) return v;
    return std::strcmp(name, "from") == 0 ? fromText_ : toText_;
  }

  // Replaces calculated parameters by their sources; whether any was replaced.
  bool Expand() {
    bool replaced = false;
    for (xmlNodePtr d = zelxml::Children(select_); d; d = zelxml::Next(d)) {
      if (!XmlIs(d, "device") || !zelxml::GetPropA(d, "serialnumb") || SerialTooLong(d)) continue;
      const std::string serial = XmlSerial(in_, d);
      for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
        uint32_t memInd = 0;
        if (!XmlIs(p, "par") || !XmlMemInd(zelxml::GetPropA(p, "memind"), &memInd)) continue;
        ParInfo calc;
        if (!ParByMemInd(memInd, serial, &calc) || calc.calc == kCalcPrimary || calc.calc == kCalcManual) continue;
        const std::string from = RangeText(p, d, "from"), to = RangeText(p, d, "to");
        std::vector<uint32_t> bases;
        DependBases(calc.oid, &bases);
        for (uint32_t base : bases) {
          ParInfo src;
          if (!ParByOid(base, &src)) continue;
          xmlNodePtr dev = in_->CreateChildByKey(select_, "device", "serialnumb", src.serial.c_str());
          xmlNodePtr par = in_->CreateChildByKey(dev, "par", "memind", std::to_string(src.memInd).c_str());
          in_->SetPropA(par, "period", src.period);
          in_->SetPropA(par, "from", in_->FromUTF8(from.c_str()));
          in_->SetPropA(par, "to", in_->FromUTF8(to.c_str()));
          out_->AddMessage(top_, "inf", "Подмена вычисляемого параметра %s.%d на %s.%d", serial.c_str(),
                           static_cast<int>(memInd), src.serial.c_str(), static_cast<int>(src.memInd));
        }
        in_->DelProp(p, "memind");
        replaced = true;
      }
    }
    return replaced;
  }

  // ---- one pass ----

  void Pass() {
    for (xmlNodePtr d = zelxml::Children(select_); d && !stop_; d = zelxml::Next(d))
      if (XmlIs(d, "device")) {
        at_ = d;
        Device(d);
      }
  }

  // A serial number no device can have: the device is skipped, the others polled.
  bool SerialTooLong(xmlNodePtr d) {
    const char* raw = zelxml::GetPropA(d, "serialnumb");
    return raw && std::strlen(in_->FromUTF8(raw)) > kXmlSerialMax;
  }

  void Device(xmlNodePtr d) {
    if (SerialTooLong(d)) {
      Tell(top_, "warn", "select.device: 'serialnumb' longer than %zu characters, device skipped", kXmlSerialMax);
      result_ = -1;
      return;
    }
    const std::string serial = XmlSerial(in_, d);
    if (Excluded(exclude_, serial)) {
      out_->AddMessage(top_, "inf", "Устройство '%s' было обработано в предыдущей сессии", serial.c_str());
      return;
    }
    xmlNodePtr adev = out_->CreateChildByKey(when_.select, "device", "serialnumb", serial.c_str());
    dlog_ = flog_ ? out_->NodeCreate(adev, "log") : nullptr;
    int result = 1;
    polling_ = serial;
    devId_ = -1;
    Poll(d, adev, serial, &result);
    DeviceEnded(result);
  }

  // The device's result, told through the callback.
  void DeviceEnded(int result) {
    char line[200];
    std::snprintf(line, sizeof line, "DEV=%s CODE=%d", polling_.c_str(), result);
    polling_.clear();
    if (cb_) cb_(line, ctx_);
    if (result < 1) result_ = -1;
  }

  void Poll(xmlNodePtr d, xmlNodePtr adev, const std::string& serial, int* result) {
    uint32_t from = from_, to = to_;
    if (const char* v = zelxml::GetPropA(d, "from")) from = XmlRequestTime("from", v);
    if (const char* v = zelxml::GetPropA(d, "to")) to = XmlRequestTime("to", v);
    if (to < from) {
      out_->AddMessage(dlog_, "err", "Неверный диапазон: from > to для устройства");
      *result = -1;
      return;
    }
    if (ShutdownSet()) {
      devId_ = -1;  // nothing of this device's began
      ServerStopped(result);
      return;
    }
    bool archive = false, current = false;
    if (!Jobs(d, serial, from, to, &archive, &current, result)) return;

    DevInfo dev;
    if (!FindDevice(d, serial, &dev)) {
      Tell(dlog_, "inf", "Устройство %s: Отсутствует необходимая для проведения опроса информация", serial.c_str());
      *result = -1;
      return;
    }
    cashcnf* entry = CurCashGet(kKindDevice, dev.devId, 0);
    if (!entry) throw TsError("'devid' mistake");
    out_->SetPropA(adev, "name", dev.name.c_str());
    if (!dev.active) {
      Tell(top_, "inf", "Устройство %s не активно. Опрос игнорируем", serial.c_str());
      return;
    }
    const int id = static_cast<int>(dev.devId);
    // A device the session's open could not link ended already, with its
    // own end message: nothing is asked of it.
    if (const auto ended = unlinked_.find(id); ended != unlinked_.end()) {
      out_->AddMessage(dlog_, "inf", "%s", ended->second.c_str());
      *result = EndCode(ended->second.c_str());
      return;
    }
    devId_ = id;

    if (session_ && conn_ != dev.connId) {
      CloseSession();
      char now[32];
      PrintT(now, static_cast<uint32_t>(ts::Now()), 1);
      out_->AddMessage(top_, "inf", "%s: Выполнено рассоединение", now);
    }
    if (!session_ && !Connect(d, serial, dev, entry, result)) return;
    if (ShutdownSet()) {
      ServerStopped(result);
      return;
    }
    if (unlinked_.count(id)) {
      // Its session ended at the open; the line is not to blame, and the
      // next device opens the connection anew.
      CloseSession();
      return;
    }

    if (!connected_) {
      CloseSession();
      out_->AddMessage(top_, "err", "Соединение не выполнено");
      out_->AddMessage(dlog_, "err", "Соединение не выполнено");
      LineQuality(entry, -1, dev.connId);
      if (*result > 0) *result = -1;  // the code of its own end message stands
      if (--balance_ < -3) {
        out_->AddMessage(top_, "err", "Много неудачных попыток соединения, прекращаем выполнение");
        stop_ = true;
      }
      return;
    }
    ++balance_;
    for (const char* line = jobs_.First(); line; line = jobs_.Next())
      s_.control(session_, id, 4, const_cast<char*>(line));
    s_.setResult(
        session_, [](void* c, uint32_t oid, uint32_t t, double v, uint32_t a) { WhenData(c, oid, t, v, a); }, &when_);
    s_.setAnswer(session_, out_, nullptr);
    // A read again of what is stored leaves the kept pointer as it was.
    const uint32_t flags = (when_.save & ~uint32_t{kDllKeepNoPointer}) | (fsmart_ ? 0u : uint32_t{kDllKeepNoPointer});
    s_.control(session_, -5, static_cast<int>(flags), nullptr);
    s_.control(session_, id, 2, Arg(ReadPointer(dev.devId, serial)));
    {
      // The rest of the walk the kernel keeps: the days set aside with their
      // tries and the reach given up, whatever the pointer handed; where each
      // archive's walk got to, and the newest event read, as the pointer is
      // (not when the request reads again what is stored: its events are
      // read back to its `from`, an event read a share cut still goes on).
      WalkState rest = KeptWalk(dev.devId, serial);
      rest.ptr = 0;
      rest.hasAside = true;
      if (!fsmart_) {
        rest.pos.clear();
        rest.events.top = 0;
      }
      std::string walk = "WALK=" + std::to_string(id) + WriteWalkState(rest);
      s_.control(session_, id, 4, walk.data());
    }
    if (archive) {
      s_.control(session_, id, 1, Arg(0x10));
      out_->AddMessage(dlog_, "inf", "Сьем отчетных параметров");
    }
    if (current) {
      s_.control(session_, id, 1, Arg(8));
      out_->AddMessage(dlog_, "inf", "Сьем текущих параметров");
    }
    if (archive || current) DataPhase(entry, dev.connId, result);
  }

  // The read pointer the session gets: the query's `from`, or where the
  // device's walk got to in an earlier session when that lies later and the
  // request does not ask to read again what is stored (`fsmart` 0), so that a
  // walk a bound cut goes on instead of asking its first days again.
  uint32_t ReadPointer(uint32_t devId, const std::string& serial) {
    const uint32_t kept = fsmart_ ? KeptReadPointer(devId, serial) : 0;
    if (kept <= from_) return from_;
    char when[32];
    PrintT(when, kept, 1);
    out_->AddMessage(dlog_, "inf", "Сьем архивов продолжается с %s", when);
    return kept;
  }

  // Builds the device's job list; false when there is nothing to poll.
  bool Jobs(xmlNodePtr d, const std::string& serial, uint32_t from, uint32_t to, bool* archive, bool* current,
            int* result) {
    jobs_.Reset();
    if (zelxml::GetPropA(d, "synch")) {
      const double synch = XmlDecimalProp(d, "synch", 0);
      jobs_.Add(0, joblist::kSynch, &synch);
    }
    if (fallpar_) {
      *archive = *current = true;
      return true;
    }
    if (fsmart_) data_.Open("Tesmora");
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      const char* memText = XmlIs(p, "par") ? zelxml::GetPropA(p, "memind") : nullptr;
      if (memText) Par(p, memText, serial, from, to, archive, current, result);
    }
    if (fsmart_) {
      jobs_.Garbate();
      data_.Close();
    }
    if (jobs_.size() == 0) {
      Tell(dlog_, "warn", "%s: отсутствуют задания для опроса", serial.c_str());
      return false;
    }
    return true;
  }

  void Par(xmlNodePtr p, const char* memUtf8, const std::string& serial, uint32_t from, uint32_t to, bool* archive,
           bool* current, int* result) {
    const std::string memText = in_->FromUTF8(memUtf8);
    if (const char* v = zelxml::GetPropA(p, "from")) from = XmlRequestTime("from", v);
    if (const char* v = zelxml::GetPropA(p, "to")) to = XmlRequestTime("to", v);
    if (to < from) {
      out_->AddMessage(dlog_, "warn", "Пар-р SerNumb='%s' MemInd=%.31s : Неверно: from > to. Игнорируем",
                       serial.c_str(), memText.c_str());
      *result = -1;
      return;
    }
    uint32_t memInd = 0;
    if (!XmlMemInd(memUtf8, &memInd)) {
      out_->AddMessage(dlog_, "warn", "Пар-р SerNumb='%s' MemInd=%.31s : Неверный memind. Игнорируем", serial.c_str(),
                       memText.c_str());
      *result = -1;
      return;
    }
    ParInfo info;
    if (!ParByMemInd(memInd, serial, &info)) info.period = XmlParPeriod(p);
    if (const char* w = zelxml::GetPropA(p, "write")) {
      const std::string value = in_->FromUTF8(w);
      if (value.size() > joblist::kWriteMax) {
        out_->AddMessage(dlog_, "warn",
                         "Пар-р SerNumb='%s' MemInd=%u : значение write длиннее %zu символов. Игнорируем",
                         serial.c_str(), memInd, joblist::kWriteMax);
        *result = -1;
        return;
      }
      Add(memInd, joblist::kWrite, value.c_str());
      *current = true;
      return;
    }
    if (info.period == 0) {
      Add(memInd, joblist::kCurrent, nullptr);
      *current = true;
      return;
    }
    *archive = true;
    bool reduced = false;
    uint32_t first = 0, end = 0;
    const int n = jobs_.AddPeriods(memInd, info.period, from, to, &reduced, &first, &end);
    if (n < 0) throw TsError("Memory error");
    if (reduced) Tell(top_, "warn", "[%d]%s Глубина опроса уменьшена", static_cast<int>(info.oid), info.name.c_str());
    if (fsmart_ && info.oid && n > 0) Smart(info, first, end);
  }

  void Add(uint32_t target, uint32_t job, const void* data) {
    if (!jobs_.Add(target, job, data)) throw TsError("Memory error");
  }

  // Drops the periods already stored (the 'F' ones are polled again). Where
  // the server also writes the Trend table, a period is stored once its row
  // is there too: a value whose row the table refused is asked again.
  void Smart(const ParInfo& info, uint32_t first, uint32_t end) {
    std::set<uint32_t> rows;
    const bool trend = TREND > 1 || (TREND == 1 && info.period != 0);
    // (a table that cannot be read holds no row: every period is asked)
    if (trend && data_.Execute("SELECT DT FROM Trend WHERE ObjId=%u AND DT>=%u AND DT<%u", info.oid, first, end))
      while (data_.Fetch() == 0) rows.insert(ReduceSecond(static_cast<uint32_t>(data_.GetInt(1)), info.period, 0));
    data_.Trend(info.oid, first, end, 0);
    bool dropped = false;
    while (data_.Fetch() == 0) {
      const uint32_t t = static_cast<uint32_t>(data_.GetInt(1));
      if (static_cast<uint32_t>(data_.GetInt(3)) & kAttrRepoll) continue;
      const uint32_t period = ReduceSecond(t, info.period, 0);
      if (trend && !rows.contains(period)) continue;
      dropped |= jobs_.Del(info.memInd, period) > 0;
    }
    if (dropped && jobs_.Count(info.memInd) == 0) WhenData(&when_, info.oid, 0, 0, 0);
    jobs_.CheckSpecDay(info.memInd, info.period);
  }

  // The first live device with the serial number whose connection exists; a
  // later one whose name is the requested one wins.
  bool FindDevice(xmlNodePtr d, const std::string& serial, DevInfo* out) {
    std::string name;
    if (const char* v = zelxml::GetPropA(d, "name")) name = in_->FromUTF8(v);
    if (!CurCashQueInit()) return false;
    bool found = false;
    CASH_LOCK(lock);
    CashForEach(kKindDevice, [&](cashcnf* e) {
      if (Str(e->dev.oSerial) != serial) return;
      if (found && (name.empty() || Str(e->oName) != name)) return;
      uint32_t conn = e->dev.ConnId;
      if (forceConn_ == 1) {
        conn = e->dev.ConnId2;
      } else if (forceConn_ != 0 && e->dev.ConnId2 && e->dev.hReg) {
        int32_t alt = 0;
        if (MyRegGetVal(e->dev.hReg, "AlterConn", &alt, sizeof alt, nullptr) && alt != 0) conn = e->dev.ConnId2;
      }
      cashcnf* c = conn ? CurCashGet(kKindConn, conn, 0) : nullptr;
      if (!c) return;
      found = true;
      out->devId = e->oid & kIdMask;
      out->connId = conn;
      out->connName = Str(c->oName);
      out->name = Str(e->oName);
      out->active = e->dev.IsActive != 0;
    });
    return found;
  }

  // ---- the driver session ----

  bool Connect(xmlNodePtr d, const std::string& serial, const DevInfo& dev, cashcnf* entry, int* result) {
    Tell(top_, "inf", "Выдана команда на соединение '%s'", dev.connName.c_str());
    int err = 0;
    _dlldef* s = s_.open(dev.connId, &err, nullptr);
    if (!s) {
      const char* text = s_.getError(err);
      Event(cb_, &tick_, text ? text : "", ctx_);
      out_->AddMessage(top_, "err", "'%s'. Соединение не выполнено", text ? text : "");
      out_->AddMessage(dlog_, "err", "'%s'. Соединение не выполнено", text ? text : "");
      LineQuality(entry, -1, dev.connId);
      *result = -1;
      return false;
    }
    session_ = s;
    opened_ = true;
    conn_ = dev.connId;
    connected_ = 0;
    const int id = static_cast<int>(dev.devId);
    const std::string passKey = serial + ".PASSW";
    if (const char* pass = GetPar(keys_, passKey.c_str())) s_.control(s, id, 7, const_cast<char*>(pass));
    const std::string queryOpt = Attr(query_, "opt"), devOpt = Attr(d, "opt");
    // Options the driver refuses (a quote left open, a key without '=')
    // leave the device unpolled: it is not read as the request did not ask.
    const auto options = [&](const char* where, int target, const char* text) {
      if (s_.control(s, target, 3, const_cast<char*>(text)) == 1) return true;
      Tell(dlog_, "err", "%s: опции 'opt' не приняты драйвером. Опрос устройства %s не выполнен", where,
           serial.c_str());
      *result = -1;
      CloseSession();
      return false;
    };
    if (zelxml::GetPropA(query_, "opt") && !options("query", -1, queryOpt.c_str())) return false;
    if (zelxml::GetPropA(d, "opt") && !options("select.device", id, devOpt.c_str())) return false;
    if (const char* opt = GetPar(keys_, "opt"); opt && !options("OPT", -1, opt)) return false;
    s_.control(s, -2, 5, Arg(2));
    s_.control(s, id, 1, Arg(0x20));
    WaitConnection(result);
    return true;
  }

  std::string Attr(xmlNodePtr node, const char* name) {
    const char* v = zelxml::GetPropA(node, name);
    return v ? in_->FromUTF8(v) : "";
  }

  // The poll's time (`seslim`) on the monotonic clock: a computer clock set
  // back or forward meanwhile neither holds the poll nor cuts it short.
  bool Expired() const {
    return ts::GetClock().MonotonicMs() - startMs_ >= static_cast<uint64_t>(std::max(seslim_, 0)) * 1000;
  }

  // The code an end message names ("ERR=<code>"), -1 when it names none.
  static int EndCode(const char* text) {
    const char* e = std::strstr(text, "ERR=");
    return e ? std::atoi(e + 4) : -1;
  }

  // An end message the open gave for a device it could not link (its
  // device string does not read, or the driver refused it).
  static bool NotLinkedEnd(const char* text) {
    return EndCode(text) == kDevNotLinked && std::strstr(text, " (TB_Devices) ") != nullptr;
  }

  // The device an end message names, -1 when none.
  static int EndDevice(const char* text) {
    const char* d = std::strstr(text, "DEV=");
    while (d && d != text && d[-1] != ' ' && d[-1] != ',') d = std::strstr(d + 4, "DEV=");
    return d ? std::atoi(d + 4) : -1;
  }

  // Waits for the port's state. An end message of another device (one the
  // open could not link) is kept for that device's turn; the polled
  // device's own end ends the wait, its code the device's result.
  void WaitConnection(int* result) {
    for (;;) {
      Event(cb_, &tick_, nullptr, ctx_);
      int code = 0;
      char text[kMsgText];
      while (s_.checkMsg(session_, &code, text, sizeof text) > 0) {
        text[sizeof text - 1] = 0;
        Rethrow();
        switch (code) {
          case 0:
            Tell(dlog_, "err", "%s", text);
            break;
          case 1:
            Tell(dlog_, "warn", "%s", text);
            break;
          case 2:
          case 3:
            Tell(dlog_, "inf", "%s", text);
            break;
          case 4:
          case 5:
            if (fdebug_) Tell(dlog_, "inf", "%s", text);
            break;
          case 6:
            if (const char* c = std::strstr(text, "PORTCONNECTED=")) {
              connected_ = std::atoi(c + 14);
              return;
            }
            break;
          case 100:
          case 101: {
            const int dev = EndDevice(text);
            if (code == 101 && NotLinkedEnd(text)) unlinked_[dev] = text;
            if (dev >= 0 && dev != devId_) {
              out_->AddMessage(top_, "inf", "%s", text);
              break;
            }
            if (code == 100) break;  // the port's state still decides
            out_->AddMessage(dlog_, "inf", "%s", text);
            if (code == 101) *result = EndCode(text);
            return;
          }
          default:
            break;
        }
      }
      Rethrow();
      // A driver that never reports is given up with the session's time.
      if (ShutdownSet() || Expired()) return;
      ts::SleepMs(kSleepMs);
    }
  }

  void DataPhase(cashcnf* entry, uint32_t connId, int* result) {
    std::string line;
    bool done = false;
    Event(cb_, &tick_, nullptr, ctx_);
    for (;;) {
      int code = 0;
      char text[kMsgText];
      while (s_.checkMsg(session_, &code, text, sizeof text) > 0) {
        text[sizeof text - 1] = 0;
        Rethrow();
        Event(cb_, &tick_, nullptr, ctx_);
        switch (code) {
          case 0:
            Tell(dlog_, "err", "%s", text);
            break;
          case 1:
            Tell(dlog_, "warn", "%s", text);
            break;
          case 102:
            Tell(dlog_, "bill", "%s", text);
            break;
          case 4:
          case 5:
            if (!fdebug_) break;
            [[fallthrough]];
          case 2:
            Lines(text, &line);
            break;
          case 6:
            if (const char* c = std::strstr(text, "PORTCONNECTED=")) connected_ = std::atoi(c + 14);
            break;
          case 100:
          case 101:
            // Another device's end (a driver that scans all its devices)
            // does not end this one's.
            if (OtherDevice(text)) {
              if (code == 101 && NotLinkedEnd(text)) unlinked_[EndDevice(text)] = text;
              out_->AddMessage(dlog_, "inf", "%s", text);
              break;
            }
            if (code == 101) {
              LineQuality(entry, -1, connId);
              const char* e = std::strstr(text, "ERR=");
              *result = e ? std::atoi(e + 4) : -1;
              out_->AddMessage(dlog_, "inf", "%s", text);
              EndLine(&line);
              return;
            }
            LineQuality(entry, 1, connId);
            *result = 1;
            done = true;
            out_->AddMessage(dlog_, "inf", "%s", text);
            break;
          default:
            break;
        }
      }
      Rethrow();
      if (done) break;
      if (ShutdownSet()) {
        ServerStopped(result);
        break;
      }
      if (Expired()) {
        Tell(dlog_, "err", "Время опроса истекло (SESLIM=%d)", seslim_);
        *result = -1;
        EndLine(&line);
        CloseSession();
        return;
      }
      ts::SleepMs(kSleepMs);
      Event(cb_, &tick_, nullptr, ctx_);
    }
    EndLine(&line);
  }

  // The server's stop (or a poll broken off): the driver ends the device
  // session under way, whose end message goes into the device's log with its
  // code; no further device is polled.
  void ServerStopped(int* result, const char* reason = "the server stopped",
                     const char* said = "Сервер остановлен: опрос прерван") {
    bool ended = false;
    stop_ = true;
    if (session_ && devId_ >= 0 && !polling_.empty()) {
      s_.control(session_, kCtlDriver, CTL_STOP_SESSIONS, const_cast<char*>(reason));
      const uint32_t begun = ts::TickCount();
      int code = 0;
      char text[kMsgText];
      while (ts::TicksSince(begun) < kStopReadMs && s_.checkMsg(session_, &code, text, sizeof text) > 0) {
        text[sizeof text - 1] = 0;
        if (code != 100 && code != 101) continue;
        const bool other = OtherDevice(text);
        out_->AddMessage(other ? top_ : dlog_, "inf", "%s", text);
        if (cb_) cb_(text, ctx_);
        if (!other) {
          *result = code == 100 ? 1 : EndCode(text);
          ended = true;
        }
      }
    }
    Say("err", "%s", said);
    // A session that ended whole before the stop keeps its success; a device
    // whose session had not begun is one the poll did not poll.
    if (!ended && *result > 0) *result = -1;
    if (!ended && !polling_.empty()) {
      out_->AddMessage(dlog_, "err", "%s", said);
      unpolled_ = 1;
    }
  }

  // An end message that names a device other than the one polled.
  bool OtherDevice(const char* text) const {
    const char* d = std::strstr(text, "DEV=");
    return d && (d == text || d[-1] == ' ' || d[-1] == ',') && std::atoi(d + 4) != devId_;
  }

  // Driver text cut into lines at CR and LF, or once a line grows too long.
  void Lines(const char* text, std::string* line) {
    for (const char* p = text; *p; ++p) {
      if (*p == '\r' || *p == '\n' || line->size() > kLineMax) {
        EndLine(line);
        continue;
      }
      line->push_back(*p);
    }
  }

  void EndLine(std::string* line) {
    if (!line->empty()) Tell(dlog_, "inf", "%s", line->c_str());
    line->clear();
  }

  // A stop the callback asked for from inside the driver's pump.
  void Rethrow() {
    if (when_.error[0]) throw TsError(when_.error);
  }

  void CloseSession() {
    if (!session_) return;
    _dlldef* s = session_;
    session_ = nullptr;
    connected_ = 0;
    // A close that could not hand every value read over fails the poll.
    if (s_.close(s) != 1) {
      const uint32_t left = s_.closeLeft();
      if (left)
        Tell(Top(), "err", "Сервер не принял %u значений опроса: они не сохранены", left);
      else
        Tell(Top(), "err", "Сессия завершилась с ошибкой");
      result_ = -1;
    }
  }

  // What the sessions handed over is filed before the poll answers: a value
  // the way into the database refused fails the poll, named by its count.
  void Filed() {
    const FiledAccount a = AccountFiled(s_.awaitFiled, refusedBefore_, "опроса");
    if (a.refused) {
      Say("err", "%s", a.text.c_str());
      result_ = -1;
    } else if (!a.filed) {
      Say("warn", "%s", a.text.c_str());
    }
  }

  // ---- messages ----

  xmlNodePtr Top() {
    if (!top_ && flog_) top_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return top_;
  }

  // A message into the request's log and to the callback, also once the
  // server's stop is set (Event would break the job off).
  __attribute__((format(printf, 3, 4))) void Say(const char* kind, const char* fmt, ...) {
    char text[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (xmlNodePtr log = Top()) out_->AddMessage(log, kind, "%s", text);
    if (cb_) cb_(text, ctx_);
  }

  // A message into a log (may be NULL) and through Event.
  __attribute__((format(printf, 4, 5))) void Tell(xmlNodePtr log, const char* kind, const char* fmt, ...) {
    char text[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (log && kind) out_->AddMessage(log, kind, "%s", text);
    Event(cb_, &tick_, text, ctx_);
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  KeyPar* keys_;
  void* ctx_;
  const DevQuerySessions s_;
  uint32_t tick_ = 0;
  uint64_t startMs_ = 0;
  const char* exclude_ = nullptr;
  xmlNodePtr query_ = nullptr, select_ = nullptr, top_ = nullptr, dlog_ = nullptr;
  std::string fromText_, toText_;
  uint32_t from_ = 0, to_ = 0;
  bool fsmart_ = true, fallpar_ = false, fdebug_ = false, flog_ = true, hold_ = true;
  int forceConn_ = -1, tries_ = 0, seslim_ = 600;
  int result_ = 1;
  bool opened_ = false;  // a session was opened: what it handed over is filed
  uint32_t refusedBefore_[3] = {};
  int balance_ = 0;
  bool stop_ = false;
  _dlldef* session_ = nullptr;
  uint32_t conn_ = 0;
  int connected_ = 0;
  int devId_ = -1;  // the device WaitConnection and DataPhase wait for
  xmlNodePtr at_ = nullptr;  // the request's device polled last
  bool ran_ = false;  // every pass ran to its end
  int unpolled_ = 0;  // 1 when the stop came before the device under way began its session
  std::string polling_;  // the serial number of the device under way, "" between devices
  // End messages of the devices the open could not link, by device.
  std::map<int, std::string> unlinked_;
  tesmora data_;
  joblist jobs_;
  WhenDataContext when_;
};

}  // namespace

FiledAccount AccountFiled(int (*await)(const uint32_t before[3], uint32_t since[3]), const uint32_t before[3],
                          const char* whose) {
  FiledAccount a;
  uint32_t since[3] = {};
  a.filed = await(before, since) == 1;
  a.refused = uint64_t{since[0]} + since[1] + since[2];
  char text[512];
  if (a.refused) {
    std::string causes;
    const auto cause = [&](uint32_t n, const char* what) {
      if (n) causes += (causes.empty() ? "" : ", ") + std::string(what) + ": " + std::to_string(n);
    };
    cause(since[0], "блок заполнен");
    cause(since[1], "таблица Trend не приняла");
    cause(since[2], "параметра нет в конфигурации");
    std::snprintf(text, sizeof text, "Сервер не сохранил %llu значений при записи в БД (%s): они не сохранены",
                  static_cast<unsigned long long>(a.refused), causes.c_str());
    a.text = text;
  } else if (!a.filed) {
    std::snprintf(text, sizeof text, "Сервер не записал значения %s вовремя: они ожидают записи в буфере", whose);
    a.text = text;
  }
  return a;
}

DevQuerySessions DevQueryNoSessions() {
  DevQuerySessions s;
  s.open = [](uint32_t, int* err, const char*) -> _dlldef* {
    if (err) *err = -11;
    return nullptr;
  };
  s.checkMsg = [](_dlldef*, int*, char*, int) { return -5; };
  s.control = [](_dlldef*, int, int, void*) { return -5; };
  s.getError = [](int) { return "Driver sessions are not available"; };
  s.close = [](_dlldef*) { return -5; };
  s.closeLeft = []() -> uint32_t { return 0; };
  s.refusedCounts = [](uint32_t counts[3]) { counts[0] = counts[1] = counts[2] = 0; };
  s.awaitFiled = [](const uint32_t*, uint32_t since[3]) {
    since[0] = since[1] = since[2] = 0;
    return 1;
  };
  s.setResult = [](_dlldef*, DllResult, void*) { return -5; };
  s.setAnswer = [](_dlldef*, zelxml*, xmlNodePtr) { return -5; };
  return s;
}

void SetDevQuerySessions(const DevQuerySessions& sessions) {
  // An entry left out keeps its "not available" answer.
  const DevQuerySessions none = DevQueryNoSessions();
  DevQuerySessions s = sessions;
  if (!s.open) s.open = none.open;
  if (!s.checkMsg) s.checkMsg = none.checkMsg;
  if (!s.control) s.control = none.control;
  if (!s.getError) s.getError = none.getError;
  if (!s.close) s.close = none.close;
  if (!s.closeLeft) s.closeLeft = none.closeLeft;
  if (!s.refusedCounts) s.refusedCounts = none.refusedCounts;
  if (!s.awaitFiled) s.awaitFiled = none.awaitFiled;
  if (!s.setResult) s.setResult = none.setResult;
  if (!s.setAnswer) s.setAnswer = none.setAnswer;
  Sessions() = s;
}
const DevQuerySessions& GetDevQuerySessions() { return Sessions(); }

TS_EXPORT int XmlDevQuery(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  if (!in || !out) return -1;
  KeyPar none[1] = {{nullptr, nullptr}};
  DevQuery job(in, out, cb, keys ? keys : none, context);
  try {
    job.Run();
  } catch (const std::exception& e) {
    job.Fail(e.what());
  } catch (...) {
    job.Fail("Неизвестная ошибка");
  }
  try {
    job.Finish();
  } catch (const std::exception& e) {
    DebugMsg("XmlDevQuery() exception: %s", e.what());
    return -1;
  }
  return job.result();
}

int WhenData(void* context, uint32_t oid, uint32_t time, double value, uint32_t attr) {
  auto* c = static_cast<WhenDataContext*>(context);
  if (!c || !(c->save & 3)) return 0;
  try {
    ParInfo p;
    if (!ParByOid(oid, &p)) return 0;
    char tt[32];
    PrintT(tt, time, 0);
    char letters[8];
    Attr2Flags(attr, letters);
    const bool none = (attr & kAttrNoValue) != 0;
    char vt[kPrintF] = "0";
    if (!none) PrintF(vt, sizeof vt, value);
    if (c->out && (c->save & 2)) {
      zelxml* out = c->out;
      if (!c->select) c->select = out->NodeCreate(out->NodeCreate(out->Root(), "data"), "select");
      if (p.oid != c->lastOid || !c->lastPar) {
        xmlNodePtr dev = out->CreateChildByKey(c->select, "device", "serialnumb", p.serial.c_str());
        xmlNodePtr par = out->CreateChildByKey(dev, "par", "memind", std::to_string(p.memInd).c_str());
        out->SetPropA(par, "period", p.period);
        out->SetPropA(par, "name", p.name.c_str());
        if (p.calc) out->SetPropA(par, "calc", static_cast<int>(p.calc));
        if (p.hasUnit) out->SetPropA(par, "unit", p.unit.c_str());
        c->lastOid = p.oid;
        c->lastPar = par;
      }
      if (time != 0) {
        xmlNodePtr pt = out->FindChildByKey(c->lastPar, "p", "t", tt);
        if (!pt) pt = out->CreateChildByKey(c->lastPar, "p", "t", tt);
        if (!none) out->SetPropA(pt, "v", vt);
        out->SetPropA(pt, "a", letters);
      }
    }
    if (time != 0 && (c->save & 4)) {
      char line[600];
      int n = std::snprintf(line, sizeof line, "SN=%s MID=%u OID=%d TM=%s ATTR=%s", p.serial.c_str(), p.memInd,
                            static_cast<int>(p.oid), tt, letters);
      if (!none && n > 0 && static_cast<size_t>(n) < sizeof line) std::snprintf(line + n, sizeof line - n, " V=%s", vt);
      Event(c->cb, &c->tick, line, c->cbContext);
    }
  } catch (const std::exception& e) {
    if (!c->error[0]) std::snprintf(c->error, sizeof c->error, "%s", e.what());
  }
  return 0;
}
