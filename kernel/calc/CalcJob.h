// Calculated parameters: a parameter whose stored values are derived from
// those of its bases (the inputs the dependency table binds to it). The
// cache consumer runs CalcJob for every due job time; the value written goes
// through the post ring like a device's and makes the next level due.
#pragma once

#include <cstddef>
#include <cstdint>

class tesmora;
struct cashcnf;

// Kinds of calculation (Calc of a parameter).
enum : uint32_t {
  kCalcPrimary = 0,
  kCalcFunction = 1,
  kCalcAggregate = 2,
  kCalcGroup = 3,
  kCalcSelector = 4,
  kCalcManual = 5,
  kCalcReference = 6,
};

// Attribute words of calculated values.
enum : uint32_t {
  kAttrCalc = 2,         // a calculated value
  kAttrDoubtful = 8,     // added for incomplete or doubtful inputs
  kAttrSelected = 4,     // added by the selector
  kAttrGroup = 6,        // the group sum's base word
  kAttrPlaceholder = 0x10,
};

// Room of a CalcTest reason, the terminator included.
constexpr size_t kCalcErrSize = 256;

// Computes and writes the value of `par` for job time t through the data
// session `db`. Returns the time of the written value, 0 when nothing was
// written. A malformed group list throws TsError.
int CalcJob(tesmora* db, cashcnf* par, uint32_t t);
// 1 when the settings of `par` are acceptable (err "OK"), 0 with the reason
// in err (at most kCalcErrSize bytes; may be null). Settings found good are
// checked once after each configuration load; bad ones at every call.
int CalcTest(cashcnf* par, char* err);
// Decimal places (0..10) that x needs.
uint32_t WhatAfterPoint(double x);
// 10^(1-n) for 1 <= n <= 10, 1 below, 1e-9 above.
double WhatPrec(int n);

// Puts the calculations and the dependency table behind the cache consumer,
// the formula language and the kernel's enumeration.
void InstallCalc();
