// ACTION 3: stored values of a data document filed through the main thread;
// parameters the configuration does not know are created first.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CLocale.h"
#include "cache/CashQue.h"
#include "Clock.h"
#include "main/OidStr.h"
#include "base/SMsg.h"
#include "base/Portable.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "db/tesmoradb.h"
#include "xml/XmlReads.h"
#include "xml/XmlDevQuery.h"
#include "drivers/RunDLL.h"

// Whether the running job is a caller's own, not one a handler runs inside
// its job (an archive month restored by the archiving); TesmoraXML.cpp.
bool XmlJobIsOuter();

namespace {

constexpr size_t kErrorText = 255;

// An attribute converted to CP1251; "" when absent.
std::string Attr(zelxml* doc, xmlNodePtr node, const char* name) {
  const char* v = zelxml::GetPropA(node, name);
  return v ? doc->FromUTF8(v) : "";
}

double Number(const char* text, size_t len) {
  const std::string s(text, len);
  ScopedCLocale c;
  return std::strtod(s.c_str(), nullptr);
}

// A `p` value: a finite decimal number and nothing else.
bool ExactNumber(const char* text, double* out) {
  ScopedCLocale c;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (end == text || errno == ERANGE || !std::isfinite(v)) return false;
  while (*end == ' ') ++end;
  if (*end) return false;
  *out = v;
  return true;
}

// The parameter behind an existing cache entry: its object id and period.
bool Known(uint32_t memInd, const std::string& serial, uint32_t* oid, int* period) {
  CurCashQueInit();
  CASH_LOCK(lock);
  cashcnf* e = FindByMemInd(memInd, serial.c_str());
  if (!e) return false;
  *oid = e->oid & kIdMask;
  *period = e->Period;
  return true;
}

void CarriedSerial(zelxml* doc, xmlNodePtr device, const std::string& serial) {
  // No device is created without a serial: the main thread makes no
  // parameter for it, after the devices before it were imported.
  if (serial.empty()) throw TsError("select.device: an empty serialnumb cannot be created");
  // The main thread reads the device text with quotes turned into '|' and the
  // group up to the first "//": a serial that would not come through as it
  // stands is refused before anything is created under another name.
  const std::string devGroup = Attr(doc, device, "group");
  const std::string dev = devGroup.empty() ? serial : devGroup + "//" + serial;
  std::string carried = LineQuoted(dev.c_str());
  std::replace(carried.begin(), carried.end(), '\'', '|');
  const size_t at = carried.find("//");
  if ((at == std::string::npos ? carried : carried.substr(at + 2)) != serial)
    TsThrow("select.device: serialnumb '%s' cannot be created (quotes or '//' in it)", serial.c_str());
}

class Import {
 public:
  Import(zelxml* in, zelxml* out, XmlCallback cb, void* ctx) : in_(in), out_(out), cb_(cb), ctx_(ctx) {
    if (out_) log_ = out_->NodeCreate(out_->Root(), "log");
    db_.SetThrow(0);  // a refused post is told with the value it lost
  }

  void Run() {
    xmlNodePtr data = XmlOne(in_->Root(), "data");
    if (!data) throw TsError("section 'data' absent");
    xmlNodePtr select = XmlOne(data, "select");
    if (!select) throw TsError("section 'select' absent");
    Check(select);
    for (xmlNodePtr n = zelxml::Children(select); n; n = zelxml::Next(n)) {
      if (XmlIs(n, "signal")) Signal(n);
      else if (XmlIs(n, "device")) Device(n);
    }
  }

  int count() const { return count_; }
  int skipped() const { return skipped_; }
  // Signals handed on and parameters created: what the job did beside filing.
  int done() const { return done_; }

 private:
  // The text of a `signal`, CP1251; "" for an empty one.
  std::string SignalLine(xmlNodePtr n) const {
    xmlChar* text = zelxml::GetContent(n);
    const std::string line = text && *text ? in_->FromUTF8(reinterpret_cast<const char*>(text)) : "";
    xmlFree(text);
    return line;
  }

  // Checked with the document (CheckSignal): handed on as it stands.
  void Signal(xmlNodePtr n) {
    const std::string line = SignalLine(n);
    if (line.empty()) return;
    Send2MainThread(nullptr, line.c_str(), 0, 0);
    XmlJobChanged("signal '" + line.substr(0, 60) + "' handed to the main thread");
    ++done_;
  }

  // A document hands on only the lines a poll's answer carries, each key
  // once and one the drivers write there: never SQL, messages or anything
  // else the main thread would carry out, nor a key it would take or drop
  // unseen.
  void CheckSignal(xmlNodePtr n) const {
    const std::string line = SignalLine(n);
    if (line.empty()) return;
    const std::string fault = EchoedCommandLineFault(line.c_str());
    if (!fault.empty()) TsThrow("signal '%.60s' refused: %s", line.c_str(), fault.c_str());
  }

  // A `p`: a time that names a moment, a number when it has a value (the
  // writers leave `v` out of a time without one) and a status of the
  // letters they write.
  static void CheckPoint(xmlNodePtr p) {
    const char* t = zelxml::GetPropA(p, "t");
    const char* v = zelxml::GetPropA(p, "v");
    const char* a = zelxml::GetPropA(p, "a");
    if (!t) TsThrow("par.p: no 't': every value needs its time");
    uint32_t time = 0;
    double value = 0;
    if (!XmlTimeExact(t, &time)) TsThrow("par.p: content error - time '%.64s' absent or out of range", t);
    if (a && std::strspn(a, "OCH?GPF-") != std::strlen(a))
      TsThrow("par.p: content error - status '%.32s' holds a letter other than O, C, H, ?, G, P, F and -", a);
    if (v && !ExactNumber(v, &value)) TsThrow("par.p: content error - value '%.64s' is not a number", v);
  }

  void Device(xmlNodePtr dev) {
    XmlSerial(in_, dev);
    for (xmlNodePtr par = zelxml::Children(dev); par; par = zelxml::Next(par))
      if (XmlIs(par, "par")) Parameter(dev, par);
  }

  // Every device and parameter is read as the import reads it before the
  // first signal is posted, parameter created or value filed: a document
  // with a device, parameter, time or value line that cannot be taken, or
  // one that holds nothing to import, changes nothing.
  void Check(xmlNodePtr select) {
    bool any = false;
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d)) {
      if (XmlIs(d, "signal")) {
        CheckSignal(d);
        if (!SignalLine(d).empty()) any = true;
      }
      if (!XmlIs(d, "device")) continue;
      const std::string serial = XmlSerial(in_, d);
      bool pars = false;
      for (xmlNodePtr par = zelxml::Children(d); par; par = zelxml::Next(par)) {
        if (!XmlIs(par, "par")) continue;
        pars = true;
        const char* memText = zelxml::GetPropA(par, "memind");
        if (!memText) throw TsError("select.device.par: property 'memind' absent");
        uint32_t memInd = 0;
        if (!XmlMemInd(memText, &memInd))
          throw TsError("select.device.par: 'memind' is not a decimal number of at most 31 digits");
        int period = XmlParPeriod(par);
        uint32_t oid = 0;
        // A parameter to be created carries its device's serial to the main thread.
        if (!Known(memInd, serial, &oid, &period)) CarriedSerial(in_, d, serial);
        const uint32_t base = XmlParBase(par);
        for (xmlNodePtr n = zelxml::Children(par); n; n = zelxml::Next(n)) {
          if (XmlIs(n, "p")) CheckPoint(n);
          if (!XmlIs(n, "v")) continue;
          xmlChar* text = zelxml::GetContent(n);
          const std::string line = text ? reinterpret_cast<const char*>(text) : "";
          xmlFree(text);
          if (line.empty()) throw TsError("par.v: content absent");
          ReadValueLine(line.c_str(), base, static_cast<uint32_t>(period), [](uint32_t, const char*, size_t) {});
        }
      }
      if (!pars) TsThrow("select.device '%.127s' holds no 'par': nothing to import", serial.c_str());
      any = true;
    }
    // An archive month restored by the archiving may hold no value at all.
    if (!any && XmlJobIsOuter())
      throw TsError("section 'select' holds no 'device' and no 'signal': nothing to import");
  }

  void Parameter(xmlNodePtr dev, xmlNodePtr par) {
    const char* memText = zelxml::GetPropA(par, "memind");
    if (!memText) throw TsError("select.device.par: property 'memind' absent");
    Event(cb_, &tick_, in_->FromUTF8(memText), ctx_);
    const uint32_t base = XmlParBase(par);
    int period = 0;
    bool created = false;
    const uint32_t oid = CheckPar2(in_, dev, par, &period, &created);
    if (created)
      XmlJobChanged("parameter memind=" + std::string(in_->FromUTF8(memText)) + " of '" + XmlSerial(in_, dev) +
                    "' created");
    if (created) ++done_;
    if (!oid) throw TsError("can't create new parameter");
    for (xmlNodePtr n = zelxml::Children(par); n; n = zelxml::Next(n)) {
      if (XmlIs(n, "p")) {
        const char* t = zelxml::GetPropA(n, "t");
        const char* v = zelxml::GetPropA(n, "v");
        if (!t || !v) continue;  // a time without a value: nothing to file
        uint32_t time = 0;
        double value = 0;
        if (!XmlTimeExact(t, &time)) Skip("par.p: content error - time '%s' absent or out of range", t);
        else if (!ExactNumber(v, &value)) Skip("par.p: content error - value '%s' is not a number", v);
        else Write(oid, time, value, Flags2Attr(zelxml::GetPropA(n, "a")));
      } else if (XmlIs(n, "v")) {
        xmlChar* text = zelxml::GetContent(n);
        const std::string line = text ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        if (line.empty()) throw TsError("par.v: content absent");
        ReadValueLine(line.c_str(), base, static_cast<uint32_t>(period),
                      [&](uint32_t time, const char* value, size_t len) { Write(oid, time, Number(value, len), 0); });
      }
    }
  }

  // An item that names no time or no value: not written, a warning in the
  // answer, and the import does not count as complete.
  void Skip(const char* fmt, const char* item) {
    const std::string text = in_->FromUTF8(item);
    if (out_) out_->AddMessage(log_, "warn", fmt, text.substr(0, 64).c_str());
    ++skipped_;
  }

  // A value counts once it is posted; a refused post ends the import.
  void Write(uint32_t oid, uint32_t time, double value, uint32_t attr) {
    if (!db_.Add2Trend(oid, time, value, attr))
      TsThrow("value of oid=%u at %u not posted: %.160s", oid, time, db_.Error());
    ++count_;
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  void* ctx_;
  // Never opened: every value written through it goes to the main thread.
  tesmora db_;
  uint32_t tick_ = 0;
  int count_ = 0;
  int skipped_ = 0;
  int done_ = 0;
  xmlNodePtr log_ = nullptr;
};

}  // namespace

uint32_t CheckPar2(zelxml* doc, xmlNodePtr device, xmlNodePtr par, int* period, bool* created) {
  if (created) *created = false;
  const std::string serial = XmlSerial(doc, device);
  const std::string devName = Attr(doc, device, "name");
  uint32_t memInd = 0;
  if (!XmlMemInd(zelxml::GetPropA(par, "memind"), &memInd))
    throw TsError("select.device.par: 'memind' is not a decimal number of at most 31 digits");
  uint32_t oid = 0;
  if (Known(memInd, serial, &oid, period)) return oid;

  const std::string devGroup = Attr(doc, device, "group");
  const std::string parGroup = Attr(doc, par, "group");
  std::string name = Attr(doc, par, "name");
  if (name.empty()) {
    char def[48];
    std::snprintf(def, sizeof def, "Параметр memind=%u", memInd);
    name = def;
  }
  *period = XmlParPeriod(par);
  const std::string dev = devGroup.empty() ? serial : devGroup + "//" + serial;
  CarriedSerial(doc, device, serial);
  if (!parGroup.empty() && name.find("//") == std::string::npos) name = parGroup + "//" + name;
  char head[64];
  std::snprintf(head, sizeof head, "NEWOBJ=%u DEV=\"", memInd);
  std::string line = head + LineQuoted(dev.c_str()) + "\" NAME=\"" + LineQuoted(name.c_str()) + "\" PERIOD=" +
                     std::to_string(*period);
  const std::string unit = Attr(doc, par, "unit");
  if (zelxml::GetPropA(par, "unit")) line += " UNIT=\"" + LineQuoted(unit.c_str()) + "\"";
  if (zelxml::GetPropA(device, "name")) line += " DEVNAME=\"" + LineQuoted(devName.c_str()) + "\"";
  Send2MainThread(nullptr, line.c_str(), 0, 1);

  int known = 0;
  if (Known(memInd, serial, &oid, &known)) {
    if (created) *created = true;
    return oid;
  }
  return 0;
}

int XmlDataImport(zelxml* in, zelxml* out, XmlCallback cb, KeyPar*, void* context) {
  const uint32_t start = ts::TickCount();
  // Values the way into the database refuses from here on are the import's to tell.
  uint32_t refusedBefore[3] = {};
  InstallationRefused(refusedBefore);
  Import job(in, out, cb, context);
  int result = 1;
  std::string error;
  try {
    job.Run();
    // A document whose parameters are all known and hold no value carried
    // nothing out (an archive month restored by the archiving may be empty).
    if (job.count() == 0 && job.done() == 0 && XmlJobIsOuter())
      throw TsError("the document holds no value, no signal and no new parameter: nothing was imported");
  } catch (const std::exception& e) {
    error = std::string(e.what()).substr(0, kErrorText);
    result = -1;
  } catch (...) {
    error = "Неизвестная ошибка";
    result = -1;
  }
  // What was filed stays filed, whatever comes after: the job says so.
  if (job.count()) XmlJobChanged(std::to_string(job.count()) + " value(s) filed");
  if (result < 0) XmlJobFailure(cb, context, error.c_str());
  // A value counts as imported once it is posted; the server then files
  // it: one the way into the database refused fails the import, named by
  // its count, as a poll does.
  std::string unfiled;
  bool refused = false;
  if (job.count()) {
    const FiledAccount a = AccountFiled(AwaitInstallationFiled, refusedBefore, "импорта");
    unfiled = a.text;
    refused = a.refused != 0;
    if (refused) {
      XmlJobFailure(cb, context, a.text.c_str());
      result = -1;
    }
  }
  if (result > 0 && job.skipped()) {
    char text[96];
    std::snprintf(text, sizeof text, "Пропущено %d знач с ошибками", job.skipped());
    XmlJobFailure(cb, context, text);
    if (out) out->AddMessage(out->NodeCreate(out->Root(), "log"), "err", "%s", text);
    result = -1;
  }
  if (out) {
    xmlNodePtr log = out->NodeCreate(out->Root(), "log");
    if (result < 0 && !error.empty()) {
      out->AddMessage(log, "err", "%s", error.c_str());
      out->AddMessage(log, "err", "Импорт прерван (не завершен)");
    }
    if (!unfiled.empty()) out->AddMessage(log, refused ? "err" : "warn", "%s", unfiled.c_str());
    const uint32_t ms = std::max<uint32_t>(ts::TicksSince(start), 1);
    out->AddMessage(log, "msg", "Импортировано %d знач (%.1f з/c). Код завершения %d", job.count(),
                    job.count() * 1000.0 / ms, result);
  }
  return result;
}
