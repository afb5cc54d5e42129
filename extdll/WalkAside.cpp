// The days a walk set aside and the walk's start (WalkAside.h).
#include "WalkAside.h"

#include <algorithm>

namespace walk_aside {

namespace {

uint32_t Reduce(uint32_t t, int period, int shift) {
  ReduceSecond_t f = Kernel().ReduceSecond.load();
  return f ? f(t, period, shift) : t;
}

void Forget(extdll* d, _devdef* dev, uint32_t day) {
  ExtLock g(d, __LINE__);
  std::vector<WalkDay>& aside = dev->walk.aside;
  aside.erase(std::remove_if(aside.begin(), aside.end(), [&](const WalkDay& w) { return w.day == day; }), aside.end());
}

}  // namespace

std::string DayText(uint32_t t) {
  char text[64];
  FormatTime(text, "%d.%m.%Y %H:%M", t);
  return text;
}

bool SetAside(extdll* d, _devdef* dev, uint32_t day, int r) {
  {
    ExtLock g(d, __LINE__);
    std::vector<WalkDay>& aside = dev->walk.aside;
    const auto at = std::lower_bound(aside.begin(), aside.end(), day,
                                     [](const WalkDay& w, uint32_t t) { return w.day < t; });
    if (at == aside.end() || at->day != day) {
      if (aside.size() >= kWalkAsideMost) return false;
      aside.insert(at, WalkDay{day, 1});
    }
  }
  const std::string when = DayText(day);
  d->DLLMessage(MSG_INFO, "День %s не прочитан (%d), отложен\n", when.c_str(), r);
  return true;
}

std::vector<WalkDay> Days(extdll* d, _devdef* dev) {
  ExtLock g(d, __LINE__);
  return dev->walk.aside;
}

bool Holds(const std::vector<WalkDay>& days, uint32_t day) {
  return std::any_of(days.begin(), days.end(), [&](const WalkDay& w) { return w.day == day; });
}

void Read(extdll* d, _devdef* dev, uint32_t day) {
  Forget(d, dev, day);
  const std::string when = DayText(day);
  d->DLLMessage(MSG_INFO, "Отложенный день %s прочитан\n", when.c_str());
  d->ReportWalk(dev);
}

void Failed(extdll* d, _devdef* dev, uint32_t day, uint32_t next, int r, bool refused) {
  uint32_t tries = 0;
  {
    ExtLock g(d, __LINE__);
    for (WalkDay& w : dev->walk.aside)
      if (w.day == day) tries = w.tries = std::min(w.tries + 1, kWalkTriesMost);
  }
  const std::string when = DayText(day);
  if (refused || tries >= kSessions) {
    Forget(d, dev, day);
    GaveUp(d, day, next);
  } else {
    d->DLLMessage(MSG_INFO, "Отложенный день %s не прочитан (%d), попыток: %u\n", when.c_str(), r, tries);
  }
  d->ReportWalk(dev);
}

void GaveUp(extdll* d, uint32_t first, uint32_t until) {
  const std::string a = DayText(first), b = DayText(until);
  d->DLLMessage(MSG_INFO, "Отложенные дни с %s до %s не прочитаны и пропущены\n", a.c_str(), b.c_str());
}

void OutOfReach(extdll* d, _devdef* dev, int period) {
  const uint32_t oldest = d->LookBackStart(dev);
  std::vector<WalkDay> gone;
  for (const WalkDay& w : Days(d, dev))
    if (Reduce(w.day, period, 1) <= oldest) gone.push_back(w);
  if (gone.empty()) return;
  for (const WalkDay& w : gone) {
    Forget(d, dev, w.day);
    GaveUp(d, w.day, Reduce(w.day, period, 1));
  }
  d->ReportWalk(dev);
}

std::string Text(extdll* d, _devdef* dev) {
  const std::vector<WalkDay> aside = Days(d, dev);
  if (aside.empty()) return "";
  std::string text = std::to_string(aside.size()) + " days set aside:";
  for (size_t i = 0; i < aside.size(); ++i) text += (i ? ", " : " ") + DayText(aside[i].day);
  return text;
}

uint32_t NotAheadOfMeter(extdll* d, uint32_t from, uint32_t meterNow, int period) {
  if (from <= meterNow) return from;
  const uint32_t start = Reduce(meterNow, period, 0);
  if (start >= from) return from;
  const std::string a = DayText(from), b = DayText(meterNow), c = DayText(start);
  d->DLLMessage(MSG_INFO, "Указатель чтения %s позже времени счётчика %s: чтение с %s\n", a.c_str(), b.c_str(),
                c.c_str());
  return start;
}

}  // namespace walk_aside
