// Step 1 of a meter session: what every session reads first, by the
// meter's internal type (identification, clock, configuration, and the gas
// correctors' own jobs).
#include <cstring>

#include "../readout/Obis.h"
#include "Steps.h"

using steps::Obis;
using steps::Ok;
using steps::ProgMode;

namespace {

// The IEC 1142 start of types 7, 8, 12, 13 and 35.
int Iec1142Start(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  // Outside PROTMODE 20 nothing is read and the result handed in passes through.
  if (p->PROTMODE != 20) return r;
  r = d->IEC1142Data(dev, 0, 0, -1);
  // From here on a read also goes ahead after -17 or -18. The last result is returned as it is, so
  // the caller can get a -17.
  if (p->type != 13 && Ok(r)) r = d->IEC1142Data(dev, 0, 1, 0);
  if (p->synch && p->type == 12 && Ok(r)) r = d->IEC1142Data(dev, 0, 6, 0);
  if (p->type == 35)
    for (int n = 2; n <= 4 && Ok(r); ++n) r = d->IEC1142Data(dev, 0, n, 0);
  return r;
}

int EpqsStart(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  if (p->PROTMODE != 21) {
    r = d->ReadData(dev, EPQS2Memind(96, 1, 6), 0, 0);
    if (r > 0) r = d->ReadData(dev, EPQS2Memind(96, 1, 4), 0, 0);
    if (r > 0) r = d->ReadData(dev, EPQS2Memind(1, 0, 0), 0, 0);
    return r;
  }
  r = d->IEC1142Data(dev, 0x80, 0x0C, -1);
  if (r <= 0) return r;
  for (int t : {0x0A, 0x0B, 0x0D, 0x0E})
    if (Ok(r)) r = d->IEC1142Data(dev, 0x80, t, -1);
  // Needs a positive result where the loops around it take Ok: after -17 from 0x0E this read is
  // skipped, r stays -17, and 0x14 is still asked.
  if (r > 0) r = d->IEC1142Data(dev, 0x80, 0x12, -1);
  for (int t : {0x14, 0x16})
    if (Ok(r)) r = d->IEC1142Data(dev, 0x80, t, -1);
  if (Ok(r) && p->synch) r = d->IEC1142Data(dev, 0x90, 0, 0);
  return r;
}

int CorrectorStart(PelvarDriver* d, _devdef* dev, PelvarPlc* p, int r) {
  // Runs before the reads: it issues the session's own jobs when the kernel gave none and no write
  // is active, and leaves REQ_ARC set and REQ_CUR cleared.
  d->CorrectorJobs(dev);
  p->izodrOnce = 0;
  switch (p->type) {
    case 31:
      return d->OE22Data(dev, (p->FLAGS & 0x08) ? 1 : 0x22, 0.0);
    case 28:
      for (int i = 0; i < 3; ++i)
        if ((r = d->OE22Bus(dev, 1, 0.0)) == 1) break;
      return r;
    case 26:
      // The first two results are dropped; the 0x22 read alone decides the step.
      d->FlowData(dev, 1, 0.0);
      d->FlowData(dev, 2, 0.0);
      return d->FlowData(dev, 0x22, 0.0);
    // Type 30 ends here: its jobs were handled above, nothing is read, and r goes back unchanged.
    default:
      return r;
  }
}

int NikStart(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  int r = d->ReadNIK(dev, Obis(0, 0, 96, 1, 4, 0).data(), 3, 2);
  d->ReadNIK(dev, Obis(0, 0, 96, 1, 2, 0).data(), 3, 2);
  if (r <= 0) return r;
  // The result is not kept in r, so a failed clock read never ends the chain; -17 is just logged.
  if (d->ReadNIK(dev, Obis(0, 0, 1, 0, 0, 255).data(), 8, 2) == -17)
    d->DLLMessage(MSG_INFO, "Часы отсутствуют\n");
  r = d->ReadNIK(dev, Obis(0, p->type == 55 ? 128 : 0, 101, 0, 0, 1).data(), 3, 2);
  if (r == -17) {
    d->DLLMessage(MSG_INFO, "Данные параметризации отсутствуют\n");
    p->nikTariffs = 0;
    // Back to 1, so that the absent object does not stop the reads below, which need r above 0.
    r = 1;
  }
  bool kernelJobs;
  {
    // The lock covers just the copy of the flag, not the reads that follow.
    ExtLock g(d, __LINE__);
    kernelJobs = p->kernelJobs != 0;
  }
  if (kernelJobs) return r;
  // Three attributes for each k: at most three reads for type 51 and six for the others. The first
  // result not above 0, -17 included, skips the rest.
  const int last = p->type == 51 ? 1 : 2;
  for (int k = 1; k <= last; ++k)
    for (int attr : {2, 9, 10})
      if (r > 0) r = d->ReadNIK(dev, Obis(0, 0, 22, 0, 0, k).data(), 23, attr);
  return r;
}

void MetcomRequests(PelvarDriver* d, _devdef* dev, PelvarPlc* p) {
  ExtLock g(d, __LINE__);
  if (!p->kernelJobs) return;
  // Starts at now so that the loop can only lower it to the oldest job with an id up to 100. Jobs
  // 3 at time 5000 and 101 at time 1 set both request bits and leave the pointer at 5000.
  dev->readPtr = steps::Now();
  for (const QueEntry& e : p->jobs.Snapshot(true)) {
    if (e.id <= 100) {
      dev->req |= REQ_ARC;
      if (e.time < dev->readPtr) dev->readPtr = e.time;
    } else {
      dev->req |= REQ_CUR;
    }
  }
  // The jobs now live on as request bits and read pointer, so the queue and its flag are cleared
  // together, under the same lock.
  p->jobs.Destroy();
  p->kernelJobs = 0;
}

}  // namespace

// r comes in as the result so far: types without a case return it unchanged, and some chains, such
// as type 2's, read nothing unless it is positive.
int PelvarDriver::SessionStart(_devdef* dev, int r) {
  PelvarPlc* p = Plc(dev);
  if (!p) return r;
  switch (p->type) {
    case 1: {
      const uint32_t o = p->elvinOptions;
      if (!(o & 0x04)) r = ReadData(dev, 0xD000, -1, 0);
      // A failed read is not covered by the later ones.
      if ((o & 0x40) && r > 0) r = ReadData(dev, 0xD120, -1, 0);
      if ((o & 0x100) && r > 0) {
        ReadData(dev, 0xD220, -1, 0);
        // The 0xD220 read may fail without failing the step.
        r = 1;
      }
      return r;
    }
    case 2:
      for (uint32_t code : {0xC100u, 0xC200u, 0xC600u, 0xC701u, 0xC900u, 0xD300u, 0xDF00u})
        if (r > 0) r = ReadData(dev, code, -1, 0);
      return r;
    case 3: {
      r = ReadDlms(dev, Obis(0, 0, 96, 1, 255, 255).data(), 1, 2);
      if (r > 0) r = ReadDlms(dev, Obis(0, 0, 1, 0, 0, 255).data(), 8, 2);
      if (r > 0) r = ReadDlms(dev, Obis(0, 0, 131, 0, 6, 255).data(), 1, 2);
      if ((p->FLAGS & 0x02) && r > 0) {
        r = ReadDlms(dev, Obis(0, 0, 97, 97, 1, 255).data(), 3, 0);
        if (r > 0) r = ReadDlms(dev, Obis(0, 0, 97, 97, 2, 255).data(), 3, 0);
      }
      return r;
    }
    case 4:
      if (!ProgMode(p)) {
        // The signed comparison matters: an id of 0x80000000 or more turns negative and stays
        // queued. JobRequests splits type 4's jobs at the same 500.
        steps::DropJobs(this, p, [](uint32_t id) { return static_cast<int32_t>(id) >= 500; });
        Sleep2(300);
        return r;
      }
      if (!p->serial[0]) r = ReadData(dev, 0xB600, 0x40, 1);
      if (r > 0 && !p->clockKnown && dev->PASSW[0]) r = ReadData(dev, 0xC003, -1, 2);
      return r;
    case 6:
      return ReadData(dev, 0, 7, 4);
    case 7: case 8: case 12: case 13: case 35:
      return Iec1142Start(this, dev, p, r);
    case 9: case 52:
      if (!ProgMode(p)) return r;
      r = ReadData(dev, 0xD110, -1, 2);
      if (r > 0 && !p->clockKnown) r = ReadData(dev, 0xC003, -1, 2);
      return r;
    case 10:
      return DlmsGroupLGZ(dev, 2, 0);
    case 11:
      return EpqsStart(this, dev, p, r);
    case 26: case 28: case 30: case 31:
      return CorrectorStart(this, dev, p, r);
    case 27:
      return IzodrDataFFFF(dev, 0);
    case 38: case 51: case 55:
      return NikStart(this, dev, p);
    case 39: case 41: {
      r = ReadData(dev, 798001, 16, '1');
      if (r > 0) r = ReadData(dev, 861001, 7, '1');
      if (r > 0) r = ReadData(dev, 687001, 2, '1');
      // Locked after the reads, so the lock is not held during them; the archive request is set
      // even when one of them failed.
      ExtLock g(this, __LINE__);
      if (p->kernelJobs) dev->req |= REQ_ARC;
      return r;
    }
    case 42:
      if (!ProgMode(p)) return r;
      r = ReadData(dev, 0, 0, 0);
      if (r > 0 && !p->clockKnown) r = ReadData(dev, 0xC003, 0, 0);
      return r;
    case 56:
      if (strstr(p->SERNUMB, "NEWDEV_")) {
        r = ReadMETCOM(dev, "E3", 0, 0);
        if (r > 0) p->metcomRegistered = 1;
      }
      // Runs whether or not the E3 read succeeded.
      MetcomRequests(this, dev, p);
      return r;
    case 119:
      return ReadEKT(dev, 0, "SNUMB", 0);
    case 120:
      if (ProgMode(p) && !p->serial[0]) {
        r = ReadData(dev, 0, 0, 0);
        if (r > 0) r = ReadData(dev, 0, 9, 2);
        if (r > 0) r = ReadData(dev, 0, 9, 1);
        // Closes the session after a failed read too; with the serial already known, neither the
        // reads nor the close happen.
        CloseDev(dev);
      }
      return r;
    case 125:
      r = ReadDlms(dev, 1, 0, 0, 0, 0, 255, 1, 2);
      if (r > 0) r = ReadDlms(dev, 1, 0, 0, 9, 2, 255, 1, 2);
      if (r > 0) r = ReadDlms(dev, 0, 0, 96, 2, 0, 255, 1, 2);
      if (r > 0) r = ReadDlms(dev, 0, 0, 21, 0, 0, 255, 7, 3);
      return r;
    default:
      return r;
  }
}
