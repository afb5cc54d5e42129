// The days a walk set aside and the walk's start (WalkAside.h).
#include "WalkAside.h"

#include <algorithm>

namespace walk_aside {

namespace {

// Gives `t` back unshifted when the kernel supplies no ReduceSecond, so callers must cope with a
// result equal to their argument.
uint32_t Reduce(uint32_t t, int period, int shift) {
  // Loaded once into a local, so that the pointer tested is the pointer called.
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

// Takes the day off the live list and does nothing more: the callers log it and call Report
// afterwards, so that the kernel gets a list already without it. A day not listed changes nothing.
void Forget(extdll* d, _devdef* dev, uint32_t day, uint32_t archive) {
  ExtLock g(d, __LINE__);
  std::vector<WalkDay>& aside = dev->walk.aside;
  const WalkDay gone{day, 0, archive};
  aside.erase(std::remove_if(aside.begin(), aside.end(), [&](const WalkDay& w) { return SameWalkDay(w, gone); }),
              aside.end());
}

// Reports the days set aside: the day walk's with its pointer; an archive's
// without.
void Report(extdll* d, _devdef* dev, uint32_t archive) { d->ReportWalk(dev, archive == 0); }

// How a day set aside is named in the log: the day walk's day by its start,
// an archive's window by the archive and its span.
std::string AsideText(uint32_t day, uint32_t until, uint32_t archive) {
  if (!archive) return DayText(day);
  return "архива " + std::to_string(archive) + " с " + DayText(day) + " до " + DayText(until);
}

}  // namespace

std::string DayText(uint32_t t) {
  char text[64];
  FormatTime(text, "%d.%m.%Y %H:%M", t);
  return text;
}

bool SetAside(extdll* d, _devdef* dev, uint32_t day, int r, uint32_t archive, uint32_t until, bool counted) {
  {
    ExtLock g(d, __LINE__);
    std::vector<WalkDay>& aside = dev->walk.aside;
    const WalkDay w{day, counted ? 1u : 0u, archive};
    const auto at = std::lower_bound(aside.begin(), aside.end(), w, WalkDayBefore);
    // A day already listed keeps its try count. This test comes before the size test, so a full
    // list still accepts a day it holds.
    if (at == aside.end() || !SameWalkDay(*at, w)) {
      // The bound is on the whole list, which the day walk and the archives share.
      if (aside.size() >= kWalkAsideMost) return false;
      // Inserting at the lower_bound position keeps the order of WalkDayBefore, which the next
      // binary search relies on.
      aside.insert(at, w);
    }
  }
  // An archive's window is reported to the kernel here; a day walk's day is not, as it waits for
  // the report that carries the pointer.
  if (archive) {
    const std::string what = AsideText(day, until, archive);
    d->DLLMessage(MSG_INFO, "Окно %s не прочитано (%d), отложено\n", what.c_str(), r);
    Report(d, dev, archive);
  } else {
    const std::string when = DayText(day);
    d->DLLMessage(MSG_INFO, "День %s не прочитан (%d), отложен\n", when.c_str(), r);
  }
  return true;
}

// A copy made under the lock: the caller can loop over it while Forget erases from the device's
// own list, as OutOfReach does.
std::vector<WalkDay> Days(extdll* d, _devdef* dev, uint32_t archive) {
  ExtLock g(d, __LINE__);
  std::vector<WalkDay> out;
  for (const WalkDay& w : dev->walk.aside)
    if (w.archive == archive) out.push_back(w);
  return out;
}

// Compares starts alone, so `days` should be one archive's list from Days; in a mixed list another
// archive's window with the same start would match.
bool Holds(const std::vector<WalkDay>& days, uint32_t day) {
  return std::any_of(days.begin(), days.end(), [&](const WalkDay& w) { return w.day == day; });
}

void Read(extdll* d, _devdef* dev, uint32_t day, uint32_t archive) {
  Forget(d, dev, day, archive);
  const std::string when = DayText(day);
  if (archive)
    d->DLLMessage(MSG_INFO, "Отложенное окно архива %u с %s прочитано\n", archive, when.c_str());
  else
    d->DLLMessage(MSG_INFO, "Отложенный день %s прочитан\n", when.c_str());
  Report(d, dev, archive);
}

void Failed(extdll* d, _devdef* dev, uint32_t day, uint32_t next, int r, bool refused, uint32_t archive) {
  uint32_t tries = 0;
  {
    ExtLock g(d, __LINE__);
    const WalkDay failed{day, 0, archive};
    for (WalkDay& w : dev->walk.aside)
      if (SameWalkDay(w, failed)) tries = w.tries = std::min(w.tries + 1, kWalkTriesMost);
  }
  // A day set aside with its try counted starts at 1 and is given up at the (kSessions - 1)th
  // further failure; one set aside uncounted starts at 0 and gets one session more, provided
  // kWalkTriesMost is not below kSessions.
  if (refused || tries >= kSessions) {
    Forget(d, dev, day, archive);
    GaveUp(d, day, next, archive);
  } else if (archive) {
    const std::string what = AsideText(day, next, archive);
    d->DLLMessage(MSG_INFO, "Отложенное окно %s не прочитано (%d), попыток: %u\n", what.c_str(), r, tries);
  } else {
    const std::string when = DayText(day);
    d->DLLMessage(MSG_INFO, "Отложенный день %s не прочитан (%d), попыток: %u\n", when.c_str(), r, tries);
  }
  Report(d, dev, archive);
}

void Cut(extdll* d, uint32_t day, uint32_t archive) {
  const std::string when = DayText(day);
  if (archive)
    d->DLLMessage(MSG_INFO, "Отложенное окно архива %u с %s: чтение прервано границей шага, попытка не засчитана\n",
                  archive, when.c_str());
  else
    d->DLLMessage(MSG_INFO, "Отложенный день %s: чтение прервано границей шага, попытка не засчитана\n", when.c_str());
}

void GaveUp(extdll* d, uint32_t first, uint32_t until, uint32_t archive) {
  const std::string a = DayText(first), b = DayText(until);
  if (archive)
    d->DLLMessage(MSG_INFO, "Отложенные окна архива %u с %s до %s не прочитаны и пропущены\n", archive, a.c_str(),
                  b.c_str());
  else
    d->DLLMessage(MSG_INFO, "Отложенные дни с %s до %s не прочитаны и пропущены\n", a.c_str(), b.c_str());
}

void OutOfReach(extdll* d, _devdef* dev, int period, uint32_t archive, int periods) {
  const uint32_t oldest = d->LookBackStart(dev);
  std::vector<WalkDay> gone;
  // Reduce gives the end of the day's span, which is exclusive, hence `<=`. With daily periods,
  // day 5 ends at day 6 00:00: a look-back starting then drops it, one starting at day 5 12:00
  // keeps it.
  for (const WalkDay& w : Days(d, dev, archive))
    if (Reduce(w.day, period, periods) <= oldest) gone.push_back(w);
  if (gone.empty()) return;
  for (const WalkDay& w : gone) {
    Forget(d, dev, w.day, archive);
    GaveUp(d, w.day, Reduce(w.day, period, periods), archive);
  }
  // One report after all the removals, not one for each day.
  Report(d, dev, archive);
}

std::string Text(extdll* d, _devdef* dev, const std::vector<uint32_t>* archives) {
  std::vector<WalkDay> aside;
  {
    ExtLock g(d, __LINE__);
    aside = dev->walk.aside;
  }
  // A null `archives` keeps everything; a list must contain 0 for the day walk's days to be named.
  if (archives)
    std::erase_if(aside, [&](const WalkDay& w) {
      return std::find(archives->begin(), archives->end(), w.archive) == archives->end();
    });
  if (aside.empty()) return "";
  std::string text = std::to_string(aside.size()) + " days set aside:";
  for (size_t i = 0; i < aside.size(); ++i) {
    text += i ? ", " : " ";
    if (aside[i].archive) text += "archive " + std::to_string(aside[i].archive) + " ";
    text += DayText(aside[i].day);
  }
  return text;
}

// With daily periods and `back` 1, a pointer at day 12 and a meter at day 10 15:00 give day 9
// 00:00. The minimum keeps the start from ever moving later than `from`.
uint32_t NotAhead(uint32_t from, uint32_t meterNow, int period, int back) {
  if (from <= meterNow) return from;
  return std::min(from, Reduce(meterNow, period, -back));
}

uint32_t NotAheadOfMeter(extdll* d, uint32_t from, uint32_t meterNow, int period, int back) {
  const uint32_t start = NotAhead(from, meterNow, period, back);
  if (start == from) return from;
  const std::string a = DayText(from), b = DayText(meterNow), c = DayText(start);
  d->DLLMessage(MSG_INFO, "Указатель чтения %s позже времени счётчика %s: чтение с %s\n", a.c_str(), b.c_str(),
                c.c_str());
  return start;
}

}  // namespace walk_aside
