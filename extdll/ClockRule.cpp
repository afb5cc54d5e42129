// The clock-correction decision (see ClockRule.h).
#include "ClockRule.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "times.h"

namespace {

// Puts a measured clock difference through a ladder of tests, where the first test that fails ends
// the decision with its own reason. Every exit passes through one helper, which formats the reason
// into its own copy of the decision, so corr and T stay 0 unless the final step has set them. Mode
// 0 takes the whole difference and skips the upper limit, the daylight-change test and the minute
// test; the other modes cap the correction, then fit it into the meter's current minute.
__attribute__((format(printf, 4, 5))) ClockDecision Verdict(ClockVerdict v, int code, ClockDecision out,
                                                            const char* fmt, ...) {
  out.verdict = v;
  out.code = code;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(out.text, sizeof out.text, fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace

ClockDecision TimeCorrectionRule(const ClockInput& in, const ClockVariant& variant) {
  ClockDecision out;
  if (!in.known)
    return Verdict(ClockVerdict::Unknown, -14, out, "It's impossible to synchronize because the time is not known");
  // Widened to 64 bits first, since the absolute value of INT32_MIN does not fit in 32.
  const int64_t size = std::llabs(int64_t{in.d});
  if (!variant.joinedLimits && size <= in.MINDELTA)
    return Verdict(ClockVerdict::Refused, 1, out, "ОТКАЗ: DiffTime(%d) < MINDELTA(%d)", in.d, in.MINDELTA);
  int32_t corr = in.d;
  if (in.AUTOSYNCH != 0) {
    if (variant.joinedLimits && (size <= in.MINDELTA || size > in.MAXDELTA))
      return Verdict(ClockVerdict::Refused, 1, out, "ОТКАЗ: %d <> ]%d,%d]", in.d, in.MINDELTA, in.MAXDELTA);
    if (size > in.MAXDELTA)
      return Verdict(ClockVerdict::Refused, 1, out, "ОТКАЗ: DiffTime(%d) > MAXDELTA2(%d)", in.d, in.MAXDELTA);
    if (variant.limitCorr && size > in.MAXCORR) corr = in.d < 0 ? -in.MAXCORR : in.MAXCORR;

    // The meter's wall clock.
    int hour = 0, minute = 0, second = 0;
    DT2Time(static_cast<int32_t>(int64_t{ToLocal(in.now)} + in.d), &hour, &minute, &second, nullptr);
    if (second == 0 || second > 55) return Verdict(ClockVerdict::Postponed, 1, out, "ОТЛОЖЕНО: окончание минуты");
    if (IsDaylightChangingAt(in.now) && hour < 4)
      return Verdict(ClockVerdict::Refused, 1, out, "ОТКАЗ: переход летнее/зимнее время");
    // The meter's second after the correction stays inside this minute.
    int64_t x = int64_t{second} - corr;
    if ((x < 1 || x > 57) && in.AUTOSYNCH == 1)
      return Verdict(ClockVerdict::Refused, 1, out, "ОТКАЗ: невозможно провести однократную корректировку");
    // The full rule shortens the step instead of refusing it. With a correction of 8 at second 8,
    // x goes from 0 to 1 and corr becomes 7; at second 5, x goes from -3 to 1 and corr becomes 4,
    // which a MINDELTA of 5 then postpones.
    x = x < 1 ? 1 : x > 57 ? 57 : x;
    corr = static_cast<int32_t>(second - x);
    if (std::abs(corr) <= in.MINDELTA)
      return Verdict(ClockVerdict::Postponed, 1, out, "ОТЛОЖЕНО: в данный момент малорезультативно");
  }
  out.corr = corr;
  // With d = 20 and corr = 8 the meter is set to now + 12, so 12 seconds of difference remain.
  out.T = static_cast<uint32_t>(int64_t{in.now} + in.d - corr);
  return Verdict(ClockVerdict::Correct, 1, out, "%d секунд", corr);
}
