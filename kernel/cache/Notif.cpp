#include "cache/Notif.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "base/Portable.h"
#include "Process.h"

namespace {

constexpr uintptr_t kNotifBase = 1812;  // offset of channel 0 in the user area

notif* Channel(int n) { return &CashQue->Notif[n]; }


// The owners' process start (clock ticks since boot), two words per channel,
// kept in the unused bytes above the string area behind the key-generation
// word, so that a reused process id is not taken for the owner.
uint32_t* OwnerStart(int n) {
  char* spare = reinterpret_cast<char*>(CashQue) + kCashFirstEntry + kCashEntrySize * static_cast<uint32_t>(szCash);
  return reinterpret_cast<uint32_t*>(spare + 16 + 8 * n);
}
void SetOwnerStart(int n, uint64_t ticks) {
  uint32_t* w = OwnerStart(n);
  w[0] = static_cast<uint32_t>(ticks);
  w[1] = static_cast<uint32_t>(ticks >> 32);
}
uint64_t GetOwnerStart(int n) {
  const uint32_t* w = OwnerStart(n);
  return uint64_t{w[1]} << 32 | w[0];
}

// Client channel n whose owner process has ended (or whose id now belongs
// to another process); its subscriptions no longer count.
bool OwnerGone(int n) {
  const notif* ch = Channel(n);
  return !ts::ProcessAlive(ch->OwnerPid, GetOwnerStart(n));
}

// The entry index of e when e is an entry in use that has a subscription
// bit; -1 otherwise.
int BitIndex(const cashcnf* e) {
  if (!e) return -1;
  const uint32_t off = CashOffset(e);
  if (off < kCashFirstEntry || CashEntryAt(off) != e) return -1;
  const uint32_t i = CashIndex(e);
  if (i >= kNotifEntries) {
    DebugMsg("Notif: entry %u has no subscription bit", i);
    return -1;
  }
  return static_cast<int>(i);
}

// Channels are packed records (most words unaligned): read and written as plain fields.
bool OwnedByCaller(const notif* ch) { return ch->OwnerPid == ts::CurrentProcessId(); }

bool Pending(const notif* ch, int n, const cashcnf* e) {
  return e->oNotif[n] != 0 || ch->oLast == CashOffset(e);
}

}  // namespace

int NotifNumber(const notif* ch) {
  if (!ch || !CashQue) return -1;
  const uintptr_t at = reinterpret_cast<uintptr_t>(ch) - reinterpret_cast<uintptr_t>(CashQue);
  if (at < kNotifBase || (at - kNotifBase) % sizeof(notif) != 0) return -1;
  const uintptr_t n = (at - kNotifBase) / sizeof(notif);
  return n < 4 ? static_cast<int>(n) : -1;
}

TS_EXPORT notif* NotifCreate() {
  try {
    CASH_LOCK(lock);
    for (int n = 1; n < 4; ++n) {
      notif* ch = Channel(n);
      // A channel a crashed client left behind is free again.
      if (ch->Active && !OwnerGone(n)) continue;
      const uint32_t pid = ts::CurrentProcessId();
      ch->Active = 1;
      ch->OwnerPid = pid;
      SetOwnerStart(n, ts::ProcessStartTicks(pid));
      std::memset(ch->Bits, 0, sizeof ch->Bits);
      ch->oFirst = ch->oLast = 0;
      ch->nSubs = 0;
      const uint32_t used = CashQue->nCash < static_cast<uint32_t>(szCash) ? CashQue->nCash : szCash;
      for (uint32_t i = 0; i < used; ++i) CashEntry(i)->oNotif[n] = 0;
      return ch;
    }
    return nullptr;
  } catch (const std::exception& e) {
    DebugMsg("NotifCreate(): %s", e.what());
    return nullptr;
  }
}

TS_EXPORT int NotifSet(notif* ch, cashcnf* e, int queueNow) {
  try {
    if (!CurCashQueInit()) return 0;
    const int n = NotifNumber(ch);
    if (n < 0 || (n != 0 && !OwnedByCaller(ch))) return 0;
    CASH_LOCK(lock);
    if (!e) return 1;
    const int i = BitIndex(e);
    if (i < 0) return 0;
    if (n == 0) ch->Active = 1;
    if (!BitTst(ch->Bits, i)) {
      BitSet(ch->Bits, i);
      ++ch->nSubs;
    }
    if (queueNow) NotifInsert(ch, n, e);
    return 1;
  } catch (const std::exception& ex) {
    DebugMsg("NotifSet(): %s", ex.what());
    return 0;
  }
}

TS_EXPORT int NotifClr(notif* ch, cashcnf* e) {
  try {
    if (!CurCashQueInit()) return 0;
    const int n = NotifNumber(ch);
    if (n < 0 || (n != 0 && !OwnedByCaller(ch))) return 0;
    CASH_LOCK(lock);
    if (!e) {
      std::memset(ch->Bits, 0, sizeof ch->Bits);
      ch->nSubs = 0;
      return 1;
    }
    const int i = BitIndex(e);
    if (i < 0) return 0;
    if (BitTst(ch->Bits, i)) {
      BitClr(ch->Bits, i);
      if (ch->nSubs) --ch->nSubs;
    }
    return 1;
  } catch (const std::exception& ex) {
    DebugMsg("NotifClr(): %s", ex.what());
    return 0;
  }
}

TS_EXPORT cashcnf* NotifChk(notif* ch) {
  try {
    if (!CurCashQueInit()) return nullptr;
    const int n = NotifNumber(ch);
    // Channel 0 has no owner: nobody takes from its queue.
    if (n <= 0 || !OwnedByCaller(ch)) return nullptr;
    CASH_LOCK(lock);
    while (ch->oFirst) {
      cashcnf* e = CashEntryAt(ch->oFirst);
      if (!e || CashOffset(e) < kCashFirstEntry) {
        // A queue that points outside the entries is dropped, not followed.
        ch->oFirst = ch->oLast = 0;
        break;
      }
      ch->oFirst = e->oNotif[n];
      if (ch->oFirst == 0) ch->oLast = 0;
      e->oNotif[n] = 0;
      const int i = BitIndex(e);
      if (i >= 0 && BitTst(ch->Bits, i)) return e;
    }
    return nullptr;
  } catch (const std::exception& ex) {
    DebugMsg("NotifChk(): %s", ex.what());
    return nullptr;
  }
}

TS_EXPORT int NotifClose(notif* ch) {
  if (!CurCashQueInit()) return 0;
  const int n = NotifNumber(ch);
  if (n < 0 || !OwnedByCaller(ch)) return 0;
  ch->nSubs = 0;
  ch->Active = 0;
  return 1;
}

void NotifSignal(cashcnf* e) {
  const int i = BitIndex(e);
  if (i < 0) return;
  for (int n = 0; n < 4; ++n) {
    notif* ch = Channel(n);
    if (ch->Active && BitTst(ch->Bits, i)) NotifInsert(ch, n, e);
  }
}

void NotifInsert(notif* ch, int number, cashcnf* e) {
  if (Pending(ch, number, e)) return;
  const uint32_t off = CashOffset(e);
  cashcnf* last = ch->oLast ? CashEntryAt(ch->oLast) : nullptr;
  if (!ch->oFirst || !last) {
    ch->oFirst = ch->oLast = off;
    return;
  }
  last->oNotif[number] = off;
  ch->oLast = off;
}

int NotifCheck() {
  try {
    CASH_LOCK(lock);
    int any = 0;
    for (int n = 0; n < 4; ++n) {
      notif* ch = Channel(n);
      if (!ch->Active) continue;
      if (n != 0) {
        if (OwnerGone(n)) {
          ch->Active = 0;
          ch->nSubs = 0;
          std::memset(ch->Bits, 0, sizeof ch->Bits);
          continue;
        }
      }
      if (ch->nSubs > 0) any = 1;
    }
    return any;
  } catch (const std::exception& e) {
    DebugMsg("NotifCheck(): %s", e.what());
    return 0;
  }
}
