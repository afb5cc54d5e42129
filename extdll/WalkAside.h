// The days a walk set aside and the walk's start, as every driver family
// that walks days from the read pointer keeps them: the kernel keeps the
// days with the pointer (the device's `walk`, reported by ReportWalk) and
// hands them to the next session, a new driver instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devface.h"
#include "times.h"

namespace walk_aside {

// The sessions that try a day set aside before it is given up.
constexpr uint32_t kSessions = kWalkAsideSessions;

// A day's start as "dd.mm.yyyy hh:mm".
std::string DayText(uint32_t t);
// The days set aside are the day walk's (archive 0) or, for a meter that
// walks each of its archives on its own (FLOWTEK, OE bus), the windows of
// one archive (its number, as WalkPos has it) whose read failed, each by its
// start and spanning up to `until`. Each helper takes the archive; what it
// logs names the archive and the span. An archive's days are reported to
// the kernel at once, without the read pointer (its walk's position is its
// own); the day walk's go with its pointer.
//
// A day whose read failed, set aside so that the walk proceeds: logged ("День
// <day> не прочитан (<r>), отложен") and added to the device's days set
// aside (tried once; `counted` false: its try counted for nothing, the step's
// bound having cut it while the meter answered). False when the list is
// full: the walk ends there.
bool SetAside(extdll* d, _devdef* dev, uint32_t day, int r, uint32_t archive = 0, uint32_t until = 0,
              bool counted = true);
// The archive's days set aside as the kernel handed them (and this session
// added), oldest first.
std::vector<WalkDay> Days(extdll* d, _devdef* dev, uint32_t archive = 0);
// Whether `day` is among them.
bool Holds(const std::vector<WalkDay>& days, uint32_t day);
// A day set aside read now: no longer set aside; reported to the kernel.
void Read(extdll* d, _devdef* dev, uint32_t day, uint32_t archive = 0);
// A day set aside that failed again in this session (or that the meter
// refused, `refused`): one more session tried it; given up once kSessions
// tried it or at once when refused, logged with its span up to `next`.
// Reported to the kernel.
void Failed(extdll* d, _devdef* dev, uint32_t day, uint32_t next, int r, bool refused, uint32_t archive = 0);
// A day set aside whose try the step's bound cut while the meter was
// answering it: the try counts for nothing, the day stays set aside as it
// was; logged ("Отложенный день <day>: чтение прервано границей шага,
// попытка не засчитана").
void Cut(extdll* d, uint32_t day, uint32_t archive = 0);
// Logs the days from `first` up to `until` set aside and given up.
void GaveUp(extdll* d, uint32_t first, uint32_t until, uint32_t archive = 0);
// Gives up the archive's days set aside that lie wholly before the device's
// look-back (MAXDAYS), a day spanning `periods` periods, each said (GaveUp);
// the kernel is told the list without them.
void OutOfReach(extdll* d, _devdef* dev, int period, uint32_t archive = 0, int periods = 1);
// "N days set aside: <day>, ..." for the days still set aside, of every
// archive, or of those `archives` names (an archive's window as "archive <n>
// <day>"); empty when none is.
std::string Text(extdll* d, _devdef* dev, const std::vector<uint32_t>* archives = nullptr);

// Where a walk from the kept pointer `from` starts when the meter's time
// now is `meterNow`: a pointer after the meter's time (its clock set back,
// or the computer's) would hold the walk until the clock passed it, and
// what the meter writes again meanwhile would never be filed; such a walk
// starts from the start of the meter's current period (`period` as the
// kernel's ReduceSecond counts it; `back` periods before it for an archive
// whose records are of periods over, such as a daily archive), logged. Else
// `from` as it is.
uint32_t NotAheadOfMeter(extdll* d, uint32_t from, uint32_t meterNow, int period, int back = 0);
// The same start, not logged (for a caller that places jobs by it; the
// walk that reads them says it).
uint32_t NotAhead(uint32_t from, uint32_t meterNow, int period, int back = 0);

}  // namespace walk_aside
