// Dependencies between parameters: the configuration table TB_Depend (which
// base feeds which calculated parameter under which variable number, and
// from which time on) kept in the shared pool "TesmoraDLL_Depends", so that
// every kernel process can look it up, and the checks that make calculated
// values due when base values arrive or are refreshed.
//
// The main thread calls RestoreDepends(configuration session) and then
// FillDepend(1) at start and after each full configuration reload.
#pragma once

#include <cstdint>
#include <vector>

#include "base/KernelInfo.h"

class quvdb;
class tesmora;
struct cashcnf;

// Name of the shared pool.
constexpr const char* kDependsPoolName = "TesmoraDLL_Depends";

// The pool's header; the rows (DependRow) follow it.
struct dependhdr {
  int32_t count;     // rows in use
  int32_t capacity;  // room: the maximum number of objects / 3
};
static_assert(sizeof(dependhdr) == 8);
// User bytes of the pool for `capacity` rows.
constexpr uint32_t DependsPoolSize(uint32_t capacity) { return (capacity * 9 + 9) * 4; }

// Maps the pool in this process (once) and loads the table from TB_Depend
// when `reload` is non-zero or when this call created the pool. 1 when the
// pool is usable, 0 when loading failed (logged; lookups then find nothing).
int FillDepend(int reload);
// The pool's lock (after FillDepend(0); 0 when that fails) and its release.
int DependsLock();
void DependsUnlock();
// The base bound to variable `varNumb` of a calculated parameter: `parOrId`
// is a cache entry, or a parameter id when its value is below 0x100000.
cashcnf* FindDepend(void* parOrId, uint32_t varNumb);
// The bases of variables 1 .. n of a calculated parameter in one pass, as
// FindDepend gives each (NULL where none).
void FindDepends(void* parOrId, cashcnf** bases, uint32_t n);
// The base of a selector valid at t (from <= t < to), with its factor in
// *koef (may be null); 0 when none.
uint32_t WhoIsBase(uint32_t childId, uint32_t t, double* koef);
// child 0: `base` when any row has that base, else 0. Otherwise `child`
// when it depends on `base` directly or through other parameters, else 0.
// Reads the pool without its lock.
uint32_t IsBase(uint32_t base, uint32_t child);
// Brings TB_Depend in line with the calculated parameters' settings through
// a session on the configuration database. Always 0.
int RestoreDepends(tesmora* cnf);
// Make the dependents of a base due for [from, to]: CheckDepend3 widens the
// window to the base's neighbouring stored values, CheckDepend4 takes it as
// given. 0 when the base is unknown or has no dependents, else 1.
int CheckDepend3(void* parOrId, uint32_t from, uint32_t to, quvdb* store);
int CheckDepend4(void* parOrId, uint32_t from, uint32_t to, quvdb* store);
// Posts the dependents' jobs around t through the post ring instead.
int CheckDepend2(void* parOrId, uint32_t t, quvdb* store);
// The distinct bases of a calculated parameter.
void DependBases(uint32_t child, std::vector<uint32_t>* out);
// A copy of the rows in use; false when the pool is not mapped.
bool DependRows(std::vector<DependRow>* rows);
// Drops this process's handle of the pool (library unload, tests).
void FreeDepends();

// Cuts the loops of a set of rows sorted by base, as the load does: for each
// row a -> b in order, a way back from b to a is cut (BaseId 0) and logged.
// Returns the number of rows cut.
int CutLoops(std::vector<DependRow>& rows);
