// Step 5 of a meter session: the current values (registers, instantaneous
// values, status) by the meter's internal type. Most types read here only
// without kernel jobs; those were served by the stored-values step.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "../MemInd.h"
#include "../readout/Obis.h"
#include "Steps.h"

using steps::JobLoop;
using steps::Now;
using steps::Obis;
using steps::Ok;

namespace {

// Reads the blocks in order and stops at the first failure. The result of GetMultimeter is not
// looked at.
int Elvin(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  r = d->ReadData(dev, 0, -1, 0);
  if (r > 0) r = d->ReadData(dev, 0x10, -1, 0);
  // Block 0x20 may be absent: option bit 0x04 skips it, and the answer -8 is turned into success
  // so that the blocks after it are still read.
  if (r > 0 && !(p->elvinOptions & 0x04) && (r = d->ReadData(dev, 0x20, -1, 0)) == -8) r = 1;
  if (r > 0) r = d->ReadData(dev, 0x40, 0, 0);
  if (r > 0) r = d->ReadData(dev, 0x50, 0, 0);
  if (r > 0) {
    d->GetMultimeter(dev);
    r = 1;
  }
  return r;
}

int Sl7000(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  if (steps::KernelJobs(d, p)) {
    r = JobLoop(d, p, r, [&](const QueEntry& q) {
      unsigned char o[6];
      // An id with no COSEM name is passed over with the result the step was entered with, since r
      // is assigned only when JobLoop returns.
      if (!Memind2Cosem(q.id, o)) return r;
      const unsigned char hist[5] = {0, 1, 98, 1, 0}, book[5] = {0, 0, 99, 98, 0};
      // Five bytes are compared, so the last field of the name does not matter. Other names with
      // 98 in the third field are read as DLMS profiles (class 7, attribute 2), the rest as
      // registers (class 3).
      if (memcmp(o, hist, 5) == 0) return d->ReadHist_SL7000(dev, q.time);
      if (memcmp(o, book, 5) == 0) return d->ReadLogBook_SL7000(dev);
      return o[2] == 98 ? d->ReadDlms(dev, o, 7, 2) : d->ReadDlms(dev, o, 3, 0);
    }, steps::Ms(d->Sl7000DayTries(2 * static_cast<uint32_t>(dev->RESP), p->FLAGS & 4).Total()));
    // The jobs are cleared whatever the loop returned, so a failed one does not stay queued.
    steps::ClearJobs(d, p);
    return r;
  }
  d->DLLMessage(MSG_INFO, "Чтение тек.данных\n");
  r = d->ReadDlms(dev, Obis(0, 0, 142, 1, 1, 255).data(), 1, 2);
  if (r > 0) r = d->ReadDlms(dev, Obis(1, 1, 14, 7, 0, 255).data(), 3, 0);
  if (r > 0) r = d->QueryGrpSL7000(dev);
  return r;
}

// Within one register read's row, its tries included.
int Kaskad(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  p->lineQuality = 1000;
  // A negative RESP is raised to 0 first; cast to unsigned as it is, -1 would become a wait of
  // over four billion.
  const uint32_t row = steps::Ms(d->KaskadReadMs(static_cast<uint32_t>(std::max(dev->RESP, 0))));
  LineBound bound(*d, row);
  if (steps::KernelJobs(d, p)) {
    r = JobLoop(d, p, r, [&](const QueEntry& q) {
      // Once the line has dropped below kPoorLine the remaining jobs return without a request to
      // the meter.
      if (p->lineQuality < kPoorLine) return r;
      const int x = d->ReadData(dev, MemInd2Key(q.id) >> 16, 1, 0x101);
      ChkLQ(p, x);
      return x;
    }, row);
    steps::ClearJobs(d, p);
    return r;
  }
  // Goes through the registers 0x100, 0x200 and on to 0x1600, until the line turns poor or the
  // time is up. The result is that of the last read, so an earlier failure does not show in it.
  for (uint32_t k = 1; k <= 22 && p->lineQuality > kPoorLine && !bound.Passed(); ++k) {
    r = d->ReadData(dev, k * 256, 1, 0x101);
    ChkLQ(p, r);
  }
  return r;
}

int Readout(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  // Without kernel jobs the keys 8, 9 and A are queued first, so that both cases run through the
  // same ReadoutTries.
  if (!steps::KernelJobs(d, p))
    for (const char* key : {"8", "9", "A"}) d->QueAdd(dev, steps::KeyId(key), 1);
  return steps::ReadoutTries(d, dev, p, 0);
}

// The kernel's word for the device's parameter with that id.
bool ParamKey(PelvarDriver* d, _devdef* dev, uint32_t id, const char* key, uint32_t* out) {
  vardef* v = d->LookVar(dev, id, ' ');
  int32_t value = 0;
  // On failure *out is left alone, which is why callers set their variable to 0 beforehand.
  if (!v || GetSPSkey(static_cast<intptr_t>(v->objid), key, 'I', &value) != 0) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// ZMD over DLMS: kernel jobs become reading kinds, then each kind is read,
// within one frame chain's row.
int Zmd(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  const uint32_t row = d->HdlcChainMs(static_cast<uint32_t>(std::max(dev->RESP, 0)));
  LineBound bound(*d, row);
  if (!steps::KernelJobs(d, p)) return d->DlmsGroupLGZ(dev, 3, 0);
  // The loop deletes and adds queue entries, so it walks a snapshot and not the queue itself.
  for (const QueEntry& q : p->jobs.Snapshot(true)) {
    uint32_t to = q.id;
    // Job 98 is removed without a successor, 1 to 31 become 99, and the other ids from 81 to 99
    // stay as they are. The rest turn into 87 if they have a nonzero PERIOD, else 89 for view 7,
    // else 88.
    if (q.id == 98) {
      to = 0;
    } else if (q.id >= 1 && q.id <= 31) {
      to = 99;
    } else if (q.id < 81 || q.id > 99) {
      uint32_t period = 0;
      to = ParamKey(d, dev, q.id, "PERIOD", &period) && period != 0 ? 87
           : d->FindViewByMemInd(dev, q.id) == 7                    ? 89
                                                                    : 88;
    }
    if (to == q.id) continue;
    // One lock spans the delete and the add, so that no other thread finds the job gone and its
    // successor not yet there. The successor keeps the time of the job.
    ExtLock g(d, __LINE__);
    d->QueDel(dev, q.id, q.time);
    if (to) d->QueAdd(dev, to, q.time);
  }
  d->QuePack(dev);
  return JobLoop(d, p, r, [&](const QueEntry& q) {
    uint32_t last = 0;
    switch (q.id) {
      case 90:
        // Without a LASTT parameter last stays 0 and the group is asked for with that.
        ParamKey(d, dev, 90, "LASTT", &last);
        return d->DlmsGroupLGZ(dev, 5, last);
      case 87:
        ParamKey(d, dev, 87, "LASTT", &last);
        return d->DlmsGroupLGZ(dev, 8, last);
      case 88: return d->DlmsGroupLGZ(dev, 6, 0);
      case 89: return d->DlmsGroupLGZ(dev, 7, 0);
      default:
        // Job 12, for example, was turned into 99 above and is read here as group 4 at the job's
        // time.
        return q.id >= 1 && q.id <= 99 ? d->DlmsGroupLGZ(dev, 4, q.time) : d->DlmsGroupLGZ(dev, 3, 0);
    }
  }, row);
}

int Iec1142(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  switch (p->type) {
    case 7: case 13:
      for (int code : {8, 9, 10, 11, 1})
        if (Ok(r)) r = d->IEC1142Data(dev, code, 0, -1);
      // A final -18 is passed on as success.
      return r == -18 ? 1 : r;
    case 12:
      // Code 8 is read four times, with the last argument from 0 to 3; the other codes are read
      // once with -1.
      for (int k = 0; k <= 3 && Ok(r); ++k) r = d->IEC1142Data(dev, 8, 0, k);
      if (Ok(r)) r = d->IEC1142Data(dev, 9, 0, -1);
      if (Ok(r)) r = d->IEC1142Data(dev, 0x0A, 0, -1);
      return r;
    default:
      return r;
  }
}

}  // namespace

// Chooses the reading by type. Where a branch returns r when jobs is set, it leaves the result of
// the earlier step as it was; types 3, 6 and 10 serve the kernel jobs themselves.
int PelvarDriver::CurrentValues(_devdef* dev, int r) {
  PelvarPlc* p = Plc(dev);
  if (!p) return r;
  const bool jobs = steps::KernelJobs(this, p);
  // r is captured by reference, so a result of zero or less on entry reads nothing, and the first
  // failure skips the rest of the list and is returned.
  const auto each = [&](auto&& list, auto&& read) {
    for (const auto& x : list)
      if (r > 0) r = read(x);
    return r;
  };
  switch (p->type) {
    case 1: return jobs ? r : Elvin(this, dev, p, r);
    case 3: return Sl7000(this, dev, p, r);
    case 4:
      // The sign-on with '0' needs a fresh session, so one still open is closed first.
      if (p->sessionOpen) CloseDev(dev);
      return OpenDev(dev, '0');
    case 120: return OpenDev(dev, '0');
    case 6: return Kaskad(this, dev, p, r);
    case 7: case 12: case 13:
      if (p->PROTMODE != 20) return Readout(this, dev, p);
      return jobs ? r : Iec1142(this, dev, p, r);
    case 8: case 35:
      if (jobs) return r;
      r = IEC1142Data(dev, 8, 0, -1);
      return Ok(r) ? IEC1142Data(dev, 9, 0, -1) : r;
    case 11:
      if (jobs) return r;
      // The results of the first two reads are dropped; the third alone decides.
      IEC1142Data(dev, 0x70, 2, -1);
      IEC1142Data(dev, 0x90, 0, 0);
      return IEC1142Data(dev, 0x20, 0, -1);
    case 10: return Zmd(this, dev, p, r);
    case 20: return ReadData(dev, 0, 0, 0);
    case 30: {
      if (jobs) return r;
      // Each kind asks for the sheet the stored-values step asks it for.
      const bool f20 = p->FLAGS & 0x20;
      // Each pair is a sheet and its kind. With flag 0x20 kind 8 comes from sheet 0x2C instead of
      // 0x39, and kind 7 from 0x2B instead of 0x43.
      const std::pair<int, int> forms[] = {
          {0x32, 1}, {f20 ? 0x2C : 0x39, 8}, {f20 ? 0x2B : 0x43, 7}, {0x30, 6}, {0x2F, 9}};
      return each(forms, [&](const std::pair<int, int>& f) { return IzodrData(dev, f.first, 0.0, f.second); });
    }
    case 31:
      return jobs ? r : each(std::initializer_list<int>{1, 7, 8, 6, 9}, [&](int k) { return OE22Data(dev, k, 0.0); });
    case 36: return OpenDev(dev, '1');
    case 38: case 51: case 55: {
      if (jobs) return r;
      DLLMessage(MSG_INFO, "Чтение тек.данных\n");
      r = ReadNIK(dev, Obis(255, 255, 98, 133, 2, 255).data(), 3, 2);
      if (Ok(r)) r = ReadNIK(dev, Obis(255, 255, 98, 133, 1, 255).data(), 3, 2);
      if (Ok(r)) r = ReadNIK(dev, Obis(1, 1, 98, 128, 1, 255).data(), 3, 2);
      // Whatever Ok accepts leaves as plain 1; other codes go out unchanged.
      return Ok(r) ? 1 : r;
    }
    case 39: case 41: {
      if (jobs) return r;
      const std::initializer_list<uint32_t> a1140 = {507001, 507002, 508001, 606001, 606002};
      const std::initializer_list<uint32_t> a1700 = {507001, 507002, 516001};
      return each(p->type == 39 ? a1140 : a1700, [&](uint32_t code) { return ReadData(dev, code, 0x40, '1'); });
    }
    case 42:
      if (jobs) return r;
      r = OpenDev(dev, '7');
      // The second sign-on needs both the flag and a first one that succeeded; its result then
      // replaces the first.
      if (r > 0 && (p->FLAGS & 0x100000)) r = OpenDev(dev, '2');
      return r;
    case 56: return p->metcomRegistered ? r : ReadMETCOM(dev, "E3", 0, 0);
    case 119:
      if (!jobs) {
        // Neither result is kept, so a failed read here does not change r.
        ReadEKT(dev, 10000, nullptr, nullptr);
        ReadEKT(dev, 20000, nullptr, nullptr);
      }
      return r;
    case 122: return ReadPotokDN(dev, 10, 0, PotokGasDay(dev, 1));  // the meter's gas day
    default: return r;
  }
}
