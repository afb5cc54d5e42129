// The group reads of a ZMD meter by short name: the session start with its
// register view (from the map file or from the meter), the readout of
// current, instantaneous and billing values, the load profile by windows
// and the standard event log; each becomes readout lines that LG_Data
// publishes.
#include <algorithm>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

#include "../readout/ScanUtil.h"
#include "../session/Steps.h"
#include "Lgz.h"
#include "Tavro.h"
#include "times.h"

namespace {

constexpr int kBatch = 15;

std::string Formatted(const char* format, uint32_t t) {
  char text[64];
  FormatTime(text, format, t);
  return text;
}

// Reads attribute `offset` of every view entry the filter takes, at most
// kBatch names a request: 1 (nothing to read), the last result, or the
// first negative one.
int Batches(PelvarDriver* d, _devdef* dev, uint16_t offset, const std::function<bool(const uaview&)>& take) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  std::vector<uint16_t> names;
  for (const uaview& e : p->view)
    if (take(e)) names.push_back(static_cast<uint16_t>(e.name + offset));
  int r = 1;
  for (size_t at = 0; at < names.size(); at += kBatch) {
    std::vector<uint16_t> batch(names.begin() + static_cast<std::ptrdiff_t>(at),
                                names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), at + kBatch)));
    batch.push_back(0);
    r = d->ReadDlmsLGZ(dev, batch.data(), 0, 0);
    if (r < 0) return r;
  }
  return r;
}

bool Register(const uaview& e) { return e.classId == 3 && e.obis[0] == 1; }

int ValueList(PelvarDriver* d, _devdef* dev, int kind) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const uint32_t id = kind == 0 ? 89 : 88;
  const char* what = kind == 0 ? "ЧТЕНИЕ МГНОВЕННЫХ ЗНАЧЕНИЙ" : "ЧТЕНИЕ ТЕКУЩИХ ЗНАЧЕНИЙ";
  bool known;
  {
    ExtLock g(d, __LINE__);
    known = d->LookVar(dev, id, '?') != nullptr;
  }
  if (!known)
    d->DLLMessage(MSG_KERNEL, "NEWOBJ=%u DEV=%s DEVID=%d PERIOD=0 NAME=\"Групповые запросы//%s\"", id,
                  LineWord(p->SERNUMB).c_str(), dev->id, what);
  d->DLLMessage(MSG_INFO, "%s\n", what);
  p->snStage = 1;
  const int D = kind == 0 ? 7 : 8;
  return Batches(d, dev, lgz::kValue, [D](const uaview& e) { return Register(e) && e.obis[3] == D; });
}

int Identify(PelvarDriver* d, _devdef* dev) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  int r = d->ReadDlmsLGZ(dev, lgz::IdZD1, 0, 0);
  if (r < 0) return r;
  const std::string path = MapFilePath(p->serial, p->paramCounter);
  bool oom = false;
  std::string bad;
  if (LoadMapFile(p, path, &oom, &bad)) {
    d->DLLMessage(MSG_INFO, "Конфигурация счётчика прочитана из файла\n");
    return 1;
  }
  if (!bad.empty()) d->DLLMessage(MSG_ERROR, "Файл %s не принят: %s\n", path.c_str(), bad.c_str());
  if (oom) return d->SesErr(-11, "Ошибка выделения памяти %d байт", static_cast<int>(lgz::kViewMax * sizeof(uaview)));
  d->DLLMessage(MSG_INFO, "   !!! Чтение конфигурации счётчика !!!\n");
  d->DLLMessage(MSG_INFO, "Чтение списка параметров..\n");
  r = d->ReadDlmsLGZ(dev, lgz::IdZUAView, 0, 0);
  if (r < 0) return r;
  static const struct {
    int stage;
    uint16_t offset;
    const char* text;
  } kPasses[] = {{2, lgz::kScalerUnit, "Чтение scalar-unit..\n"},
                 {3, lgz::kDisplay, "Чтение IEC display code..\n"},
                 {4, lgz::kIecScalar, "Чтение IEC scalar..\n"}};
  for (const auto& pass : kPasses) {
    d->DLLMessage(MSG_INFO, "%s", pass.text);
    p->snStage = pass.stage;
    Batches(d, dev, pass.offset, Register);
  }
  d->DLLMessage(MSG_INFO, "Чтение списков HV и LP..\n");
  r = d->ReadDlmsLGZ(dev, lgz::IdCapt, 0, 0);
  if (r < 0) return r;
  SaveMapFile(p, path);
  return r;
}

int Readout(PelvarDriver* d, _devdef* dev, int kind, uint32_t time) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->dataSet.clear();
  const uint32_t now = steps::MeterNow(d, dev);
  const char* serial = strlen(p->serial) >= 3 ? p->serial + 3 : "";
  if (d->Print2DataSet(dev, 13, "0.0.0(%s)\n", serial) ||
      d->Print2DataSet(dev, 13, "0.9.1(%s)\n", Formatted("%H:%M:%S", now).c_str()) ||
      d->Print2DataSet(dev, 13, "0.9.2(%s)\n", Formatted("%d.%m.%Y", now).c_str()))
    return d->SesErr(-11, "Ошибка в Print2DataSet()");
  int r;
  if (kind == 3 || kind == 6)
    if ((r = d->DlmsGroupLGZ(dev, 1, 0)) < 0) return r;
  if (kind == 3 || kind == 7)
    if ((r = d->DlmsGroupLGZ(dev, 0, 0)) < 0) return r;
  if (kind == 3 || kind == 8) {
    d->DLLMessage(MSG_INFO, "ЧТЕНИЕ ОТЧЁТНЫХ ПАРАМЕТРОВ\n");
    if ((r = d->ReadDlmsLGZ(dev, lgz::IdHistBuff, time, time ? steps::MeterNow(d, dev) : 0)) < 0) return r;
  }
  return d->LG_Data(dev, '0');
}

std::string LastError(PelvarDriver* d) {
  char text[1024];
  d->GetLastError(text, sizeof text);
  return text;
}

// The smallest window: one profile period (a minute while the meter has
// not told its period).
uint32_t Unit(const PelvarPlc* p) { return p->profilePeriod ? p->profilePeriod : 60; }

// A job whose interval (from `start`) was not over on the meter's clock:
// its record is not written yet, so the job stays due.
void NotWritten(PelvarDriver* d, uint32_t start) {
  d->DLLMessage(MSG_INFO, "Интервал ГН с %s не закончился на часах счётчика при запросе, задание остаётся\n",
                Formatted("%d/%m/%Y %H:%M", start).c_str());
}

// A profile job (id 99) and the part of the profile it asks. A dated job
// wants the record stamped with its time (a record's stamp is its
// interval's end, and it is filed at that time): the interval of one
// profile period up to it, asked as the range from just after the stamp
// before it (a meter answers a range with both limits or only the upper
// one; either way that record alone) to its own. A current-value job
// (time 1) asks the meter's today, whole.
struct ProfileJob {
  QueEntry job;
  uint32_t start, end;  // the part
  uint32_t from, to;  // what a window asks of it
  bool dated;
};

// The profile jobs a window of the records stamped after `from` up to `to`
// asks for: the dated ones whose stamp lies in it, and a part of the
// meter's today that it meets (cut to the window, so that three-hour
// windows read the day in turn). A dated job whose stamp lies after
// `begun` (the meter's time as the window's read begins) wants a record
// the meter has not written yet: it is not asked, and stays due (said).
std::vector<ProfileJob> WindowJobs(PelvarDriver* d, _devdef* dev, uint32_t from, uint32_t to, uint32_t begun) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  std::vector<ProfileJob> out;
  for (const QueEntry& e : p->jobs.Snapshot(true)) {
    if (e.id != 99) continue;
    if (e.time > 1) {
      if (e.time <= from || e.time > to) continue;
      const uint32_t unit = Unit(p), start = e.time > unit ? e.time - unit : 0;
      if (e.time > begun) {
        NotWritten(d, start);
        continue;
      }
      out.push_back({e, start, e.time, start + 1, e.time, true});
    } else if (const uint32_t t = steps::JobTime(d, dev, e.time, 1), end = readout::Reduce(t, 1, 1);
               t <= to && end > from) {
      out.push_back({e, t, end, std::max(t, from), std::min(end, to), false});
    }
  }
  return out;
}

// The end of the load-profile window from `from`: three hours on from its
// hour with FLAGS 0x20000, else the day's end.
uint32_t WindowEnd(const PelvarPlc* p, uint32_t from) {
  return (p->FLAGS & 0x20000) ? readout::Reduce(from, 3600, 3) : readout::Reduce(from, 1, 1);
}

// The most of an answer a load-profile window asks for: well inside the
// longest answer one frame chain carries (64 KiB), so that records a
// little longer than counted below still end.
constexpr uint32_t kWindowAnswer = 48u << 10;

// A profile record's bytes at most as the capture list tells them: the
// structure's tag and count, the clock (an octet string of twelve bytes
// with its tag and length) and every other column as the longest number a
// buffer column holds (a tag and eight bytes); longer when an answer of
// the session held longer records.
uint32_t RecordBytes(const PelvarPlc* p) {
  const size_t columns = std::max<size_t>(p->lpList.size(), 2);
  return std::max(static_cast<uint32_t>(2 + 14 + 9 * (columns - 1)), p->lpRecordBytes);
}

// Whether the capture list leaves a column's length untold: a position
// without a view entry (an object the view does not hold may be of any
// length).
bool Untold(const PelvarPlc* p) {
  return std::any_of(p->lpList.begin(), p->lpList.end(),
                     [&](int i) { return i < 0 || static_cast<size_t>(i) >= p->view.size(); });
}

// The end of a window from `from` that should end at `to`, cut so that its
// answer fits one frame chain: as many whole profile periods as records
// (RecordBytes) fit in kWindowAnswer (a range holds the records at both its
// limits, one more than its periods), at least one; one period while a
// column's length is untold and no window's answer of the session ended
// (the first one, or the whole records of one that did not fit, tell how
// long the records are); and no longer than a window whose answer did not
// fit in this session was cut to (Halved).
uint32_t Fitting(const PelvarPlc* p, uint32_t from, uint32_t to) {
  uint64_t span = UINT32_MAX;
  if (p->profilePeriod) span = uint64_t{std::max<uint32_t>(kWindowAnswer / RecordBytes(p), 2) - 1} * p->profilePeriod;
  if (p->profilePeriod && !p->lpAnswered && Untold(p)) span = p->profilePeriod;
  if (p->lpSpanCap) span = std::min<uint64_t>(span, p->lpSpanCap);
  return static_cast<uint32_t>(std::min<uint64_t>(to, from + span));
}

// The link anew after an answer that was not taken whole: the meter keeps
// the rest of a segmented answer and sends it, segment by segment, to
// whatever gives it the poll next (a new request included); only the
// link's end drops it. So the link is ended (DISC, answered UA or DM) and
// the association opened again (SNRM, AARQ) before the next request;
// 1, or the failure (-12 once the step's bound passed).
int Relink(PelvarDriver* d, _devdef* dev) {
  d->unended = false;
  d->Vctl(V_PURGE_INPUT, 0);
  if (d->LineLeft() == 0) return d->NoTryLeft(0);
  d->DLLMessage(MSG_INFO, "Разрыв и новое установление соединения HDLC\n");
  d->sendLen = 0;
  d->Send(0x53);
  d->SendBCC();
  std::vector<unsigned char> ua;
  d->WaitHDLC(&ua, static_cast<uint32_t>(std::max(dev->RESP, 0)));
  d->Vctl(V_PURGE_INPUT, 0);
  if (d->unended || d->LineLeft() == 0) return d->LineLeft() == 0 ? d->NoTryLeft(0) : -19;
  return d->Associate(dev);
}

// A window [from, to] whose answer did not fit a frame chain (or did not
// end within the chain's deadline): it is asked again with half its
// periods, and no later window of the session asks more (the cap Fitting
// keeps); false when it was one period already (the answer did not end),
// or when the link could not be opened anew (Relink: the line is then of
// no use, as after an answer that did not end, unless the step's bound
// passed meanwhile).
bool Halved(PelvarDriver* d, _devdef* dev, uint32_t from, uint32_t to) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const uint32_t unit = Unit(p), periods = (to - from + unit - 1) / unit;
  if (periods <= 1) return false;
  p->lpSpanCap = periods / 2 * unit;
  d->DLLMessage(MSG_INFO, "Ответ ГН с %s по %s не уместился в цепочку кадров, окно %u мин\n",
                Formatted("%d/%m/%Y %H:%M", from).c_str(), Formatted("%d/%m/%Y %H:%M", to).c_str(),
                p->lpSpanCap / 60);
  if (Relink(d, dev) > 0) return true;
  // The bound that passed meanwhile is the window's end (its caller keeps
  // the window due); any other failure leaves a line of no use.
  d->unended = d->LineLeft() > 0;
  return false;
}

// After a window whose answer did not end but brought whole records up to
// `taken` (filed): true when the rest is to be asked now, from `taken`, on
// a new link (Relink; the window's size is then counted from the records'
// length the answer told, RecordBytes); false when the step's bound cut
// the answer, or the link could not be opened anew (the line is then of no
// use, as after Halved).
bool Taken(PelvarDriver* d, _devdef* dev, uint32_t taken) {
  if (!d->unended) return false;
  d->DLLMessage(MSG_INFO, "Ответ ГН не уместился в цепочку кадров, принят по %s\n",
                Formatted("%d/%m/%Y %H:%M", taken).c_str());
  if (Relink(d, dev) > 0) return true;
  d->unended = d->LineLeft() > 0;
  return false;
}

// One window of the load profile, asked as the range [from, to]: its
// records stamped after `from` handed to the kernel (LG_Data), whether the
// meter's answer holds the record stamped `from` or not; 2 when the meter
// keeps none there (nothing to hand over); else the read's failure, logged. An answer that did not end
// (longer than a frame chain, or cut by the step's bound) still hands over
// the records that arrived whole: *taken is then the last one's time (0
// when none was handed over).
int Window(PelvarDriver* d, _devdef* dev, uint32_t from, uint32_t to, uint32_t* taken) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  p->dataSet.clear();
  *taken = 0;
  d->DLLMessage(MSG_INFO, "Чтение ГН с %s по %s\n", Formatted("%d/%m/%Y %H:%M", from).c_str(),
                Formatted("%d/%m/%Y %H:%M", to).c_str());
  // The records stamped after `from` only: one stamped there was filed by
  // the window before (a meter may include the range's first limit).
  p->lpAfter = from;
  const int r = d->ReadDlmsLGZ(dev, lgz::IdLPBuff, from, to);
  p->lpAfter = 0;
  if (r > 0) p->lpAnswered = true;
  if (r < 0 || r == 2) {
    const std::string error = LastError(d);
    d->DLLMessage(MSG_INFO, "%s\n", error.c_str());
    if (r < 0 && p->lpTakenTo > from) {
      if (d->LG_Data(dev, '1') > 0)
        *taken = p->lpTakenTo;
      else
        d->DLLMessage(MSG_INFO, "%s\n", LastError(d).c_str());
      d->SesErr(r, "%s", error.c_str());  // the read's failure stays the window's
    }
    return r;
  }
  const int x = d->LG_Data(dev, '1');
  if (x <= 0) d->DLLMessage(MSG_INFO, "%s\n", LastError(d).c_str());
  return x;
}

// One day of the load profile read from `time` (the day's start, or where
// the read pointer stands in it) in its windows, up to the day's end or the
// meter's time when the read began: the pointer moves past each window read
// that was over then (not past the day's end: the walk does that), up to
// the first that failed, and past the records that came whole of an answer
// that did not fit (the window goes on after them). A window whose answer
// did not read does not hide
// the later ones: they are still asked and filed, and the day's read ends
// with its failure (the walk sets the day aside, or reads today again from
// before it). No window is asked once the step's bound passed (-12, or the
// failure before it); silence, an answer that did not end or another meter
// end the day's read at once with that result; 2 when the meter kept
// nothing in any of them.
int ProfileDay(PelvarDriver* d, _devdef* dev, uint32_t time) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const uint32_t begun = steps::MeterNow(d, dev), end = readout::Reduce(time, 1, 1);
  int r = 2, failed = 0;
  for (uint32_t from = time; from < end && from < begun;) {
    if (d->LineLeft() == 0) return failed ? failed : d->NoTryLeft(0);
    const uint32_t to = std::min(Fitting(p, from, WindowEnd(p, from)), end);
    if (to <= from) break;
    d->unended = false;
    uint32_t taken = 0;
    const int x = Window(d, dev, from, to, &taken);
    if (x <= 0 && taken) {
      // The records the answer brought whole are filed: the pointer moves
      // past the last one, and the window goes on from there, on a new
      // link in this session (Taken), or first in the next one.
      r = 1;
      if (!failed) steps::PastDay(d, dev, taken, begun);
      if (Taken(d, dev, taken)) {
        from = taken;
        continue;
      }
    } else if (x <= 0 && d->unended && Halved(d, dev, from, to)) {
      continue;
    }
    // A window the step's bound cut while its answer came failed in
    // nothing: the pointer stays before it and the next session asks it
    // first (its silence could not have filled a bound as long as a frame
    // chain, so no window holds the walk that way).
    if (x <= 0 && x != steps::kOtherMeter && d->LineLeft() == 0)
      return failed ? failed : d->SesErr(steps::kBoundReached, "Окно ГН с %s прервано границей шага",
                                          Formatted("%d/%m/%Y %H:%M", from).c_str());
    if (x <= 0 && (steps::Silent(x) || d->unended || x == steps::kOtherMeter || x == steps::kBoundReached)) return x;
    if (x <= 0 && !failed) failed = x;
    if (x > 0 && x != 2) r = 1;
    if (x > 0 && !failed && to < end) steps::PastDay(d, dev, to, begun);
    from = to;
  }
  return failed ? failed : r;
}

// The load profile by windows (a day, or three hours with FLAGS 0x20000)
// for the kernel's jobs from `time` (a dated job's own record; the meter's
// today for a current-value time) up to the meter's time now: a window
// narrows to the parts its jobs ask (WindowJobs) and one without jobs is
// not asked; a dated job whose record the meter has not written yet (its
// stamp after the meter's time as its window's read began) is not asked
// and stays due; a dated job is done once its window read, or was found
// empty; a part of today once the windows reached the part's end or the
// meter's time. A window whose answer did not read leaves its jobs due
// and the later windows are read all the same. The read ends
// jobs::kSetAside when a window did not read or the job handed out is
// still due (the step's job loop goes on, does not count that job served,
// and the session ends with its jobs left). Silence, an answer that did
// not end or another meter ends the read with its failure; within the
// step's bound (the job loop's) no window is asked once it passed.
int JobWindows(PelvarDriver* d, _devdef* dev, uint32_t time) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const uint32_t now = steps::MeterNow(d, dev);
  const bool dated = time > 1;
  const uint32_t first = dated ? time : steps::JobTime(d, dev, time, 1);
  bool failed = false;
  if (dated && time > now) NotWritten(d, time > Unit(p) ? time - Unit(p) : 0);
  // `from` is the stamp after which records are wanted: a window holds the
  // records stamped after it up to its end (a dated first job's record is
  // its time's own).
  for (uint32_t from = dated ? first - 1 : first; from < now;) {
    uint32_t to = Fitting(p, from, WindowEnd(p, from + 1));
    if (to <= from) break;  // no later window
    const uint32_t begun = steps::MeterNow(d, dev);
    const std::vector<ProfileJob> served = WindowJobs(d, dev, from, to, begun);
    if (served.empty()) {
      d->DLLMessage(MSG_INFO, "Для %s нет заданий на чтение ГН\n", Formatted("%d/%m/%Y", from + 1).c_str());
      from = to;
      continue;
    }
    uint32_t lo = to, hi = from;
    for (const ProfileJob& j : served) {
      lo = std::min(lo, j.from);
      hi = std::max(hi, j.to);
    }
    from = lo;
    to = std::max(hi, from + 1);
    if (d->LineLeft() == 0) return d->NoTryLeft(0);
    d->unended = false;
    uint32_t taken = 0;
    const int r = Window(d, dev, from, to, &taken);
    if (r <= 0 && taken) {
      // The records the answer brought whole are filed: each dated job whose
      // record came is done, and the rest is asked after the last of them.
      for (const ProfileJob& j : served)
        if (j.dated && j.end <= taken) d->QueDel(dev, j.job.id, j.job.time);
      if (Taken(d, dev, taken)) {
        from = taken;
        continue;
      }
    } else if (r <= 0 && d->unended && Halved(d, dev, from, to)) {
      continue;
    }
    // Silence, an answer that did not end, another meter or the bound: the
    // line is no use for more windows.
    if (r <= 0 && (steps::Silent(r) || d->unended || r == steps::kOtherMeter || r == steps::kBoundReached)) return r;
    if (r <= 0) {
      failed = true;  // its jobs stay due
    } else {
      for (const ProfileJob& j : served) {
        if (!j.dated && j.start < first) continue;
        if (j.dated || j.end <= to || to >= now) d->QueDel(dev, j.job.id, j.job.time);
      }
    }
    from = to;
  }
  if (failed) return jobs::kSetAside;
  // The job handed out stays due when its record was not written yet (or
  // its window did not come to it): not served.
  const std::vector<QueEntry> due = p->jobs.Snapshot(true);
  const bool left =
      dated && std::any_of(due.begin(), due.end(), [&](const QueEntry& e) { return e.id == 99 && e.time == time; });
  return left ? int{jobs::kSetAside} : 1;
}

int LoadProfile(PelvarDriver* d, _devdef* dev, uint32_t time) {
  return steps::KernelJobs(d, PelvarDriver::Plc(dev)) ? JobWindows(d, dev, time) : LgzProfileWalk(d, dev, time);
}

int Events(PelvarDriver* d, _devdef* dev, uint32_t time) {
  PelvarPlc* p = PelvarDriver::Plc(dev);
  d->DLLMessage(MSG_INFO, "Чтение Standart events %s\n",
                time ? Formatted("с %d/%m/%Y %H:%M", time).c_str() : "(все)");
  int r = d->ReadDlmsLGZ(dev, lgz::IdEvStdCapt, 0, 0);
  if (r < 0) return r;
  p->dataSet.clear();
  r = d->ReadDlmsLGZ(dev, lgz::IdEvStd, time, time ? steps::MeterNow(d, dev) : 0);
  if (r < 0) return r;
  // An empty log leaves nothing to parse.
  if (p->dataSet.empty()) return 1;
  return d->LG_Data(dev, '1');
}

}  // namespace

namespace {

// The day walk within `bound`; `lineLost` says whether its last read met
// another meter, an answer that did not end or a second silence in a row
// (the walk ends there, even with days set aside: the line is of no use).
int Walk(PelvarDriver* d, _devdef* dev, const LineBound& bound, uint32_t from, bool* lineLost) {
  int silences = 0;
  *lineLost = false;
  const int r = steps::DayWalk(d, dev, bound, from, 1, 1, [&](uint32_t t) {
    const int x = d->DlmsGroupLGZ(dev, 10, t);
    silences = x <= 0 && steps::Silent(x) ? silences + 1 : 0;
    *lineLost = x == steps::kOtherMeter || d->unended || silences >= 2;
    return x;
  });
  return r == 2 ? 1 : r;
}

uint32_t WalkBoundMs(PelvarDriver* d, _devdef* dev) {
  return d->HdlcChainMs(static_cast<uint32_t>(std::max(dev->RESP, 0)));
}

}  // namespace

int LgzProfileWalk(PelvarDriver* d, _devdef* dev, uint32_t from) {
  LineBound bound(*d, WalkBoundMs(d, dev));
  bool lineLost;
  return Walk(d, dev, bound, from, &lineLost);
}

int LgzStored(PelvarDriver* d, _devdef* dev, uint32_t from) {
  LineBound bound(*d, WalkBoundMs(d, dev));
  bool lineLost;
  const int r = Walk(d, dev, bound, from, &lineLost);
  // The event log once the walk got through, also when it left days set
  // aside (the log is read whole, so no event waits for their give-up),
  // within the walk's bound: a walk cut, or one that lost the line, is
  // followed by no read.
  const bool aside = r == steps::kBoundReached && !bound.Passed();
  if ((r <= 0 && !aside) || lineLost) return r;
  if (bound.Passed()) return steps::LogbooksLeft(d, dev, 1);
  PelvarPlc* p = PelvarDriver::Plc(dev);
  const std::string walkText = p->walkCut;  // the days set aside (WalkEnd)
  d->unended = false;
  int x = d->DlmsGroupLGZ(dev, 5, 0);
  if (x <= 0 && x != steps::kOtherMeter && bound.Passed()) x = steps::LogbooksLeft(d, dev, 1);
  if (!aside) return x;
  // Days set aside: the session still ends -12 naming them, after the
  // event log's own cut; an event log that failed ends it with its failure.
  if (x <= 0 && x != steps::kBoundReached) return x;
  p->walkCut = x == steps::kBoundReached ? p->walkCut + "; " + walkText : walkText;
  return d->SesErr(steps::kBoundReached, "%s", p->walkCut.c_str());
}

int PelvarDriver::DlmsGroupLGZ(_devdef* dev, int kind, uint32_t time) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14);
  p->snStage = 0;
  switch (kind) {
    case 0: case 1: return ValueList(this, dev, kind);
    case 2: return Identify(this, dev);
    case 3: case 6: case 7: case 8: return Readout(this, dev, kind, time);
    case 4: return LoadProfile(this, dev, time);
    case 5: return Events(this, dev, time);
    case 10: return ProfileDay(this, dev, time);
    default: return 1;
  }
}
