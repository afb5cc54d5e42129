// The clock-correction decision the drivers share: from the measured
// difference between a meter's clock and the computer's, the device's limits
// and its synchronisation mode, either a refusal or a postponement with its
// reason, or the correction to apply. Sending the set-time command and the
// report lines are each driver's own.
#pragma once

#include <cstdint>

// What the rule is given.
struct ClockInput {
  bool known = false;  // the difference was measured in this session
  int32_t d = 0;  // meter minus computer, seconds
  int32_t MINDELTA = 5;  // smallest difference corrected
  int32_t MAXCORR = 8;  // largest correction in one session
  int32_t MAXDELTA = 360;  // largest difference still corrected
  int32_t AUTOSYNCH = 0;  // 0 set to the computer's time, 1 one-shot, else the full rule
  uint32_t now = 0;  // the computer's time, seconds since 1970
};

// Where a driver's variant departs from the rule.
struct ClockVariant {
  // MAXCORR bounds the correction (else it starts as the whole difference).
  bool limitCorr = true;
  // MINDELTA and MAXDELTA are tested together, after the mode-0 branch,
  // with one refusal text; mode 0 then has no MINDELTA test.
  bool joinedLimits = false;
};

enum class ClockVerdict { Unknown, Refused, Postponed, Correct };

struct ClockDecision {
  ClockVerdict verdict = ClockVerdict::Unknown;
  // The step result: -14 when the clock is not known, else 1.
  int code = 1;
  // The reason for the last-error text; "%d секунд" with a correction.
  char text[128] = {};
  // With a correction: the seconds the meter is set back (negative: forward)
  // and the meter's new time, now + d - corr.
  int32_t corr = 0;
  uint32_t T = 0;
};

ClockDecision TimeCorrectionRule(const ClockInput& in, const ClockVariant& variant = {});

// The meter's clock difference once the correction `c` was applied to the
// difference `in.d`: what the reads after it in the session (a walk's days
// over, jobs after the meter's clock) count on until the clock is measured
// again. A meter set back from ahead of the computer's otherwise still
// counts as ahead, and a walk would pass days it has not ended.
inline int32_t OffsetAfter(const ClockInput& in, const ClockDecision& c) { return in.d - c.corr; }
