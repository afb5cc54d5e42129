/*
 * Runs a polling loop over shared subscription bitmaps, in which bit number i stands for cache
 * entry i. Each pass merges the channels' bitmaps into one private copy, turns the set bits into
 * an XML request and hands that to the job dispatcher in memory. The loop ends when a pass finds
 * nothing to poll, the notification check or the Active value says no, or the server's stop is
 * set. The cache lock is held only while shared data is copied, not during the poll itself.
 */
#include "xml/QueryThread.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cache/CashQue.h"
#include "Clock.h"
#include "base/KernelInfo.h"
#include "cache/Notif.h"
#include "base/Portable.h"
#include "base/Registry.h"
#include "SharedSection.h"
#include "base/Tesmora.h"
#include "base/TIMES.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "cache/hrConfig.h"
#include "base/mem.h"

namespace {

// The poll's progress callback: its context is the poll's start time.
int Progress(const char* text, void* context) {
  return EventProc2(text, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
}

uint32_t NotifValue(const char* name, uint32_t dflt) {
  uint32_t v = dflt;
  // The default is put back because a failed read need not leave v as it was.
  if (!MyRegGetVal(hrConfigNotif, name, &v, sizeof v, nullptr)) v = dflt;
  return v;
}

__attribute__((format(printf, 1, 2))) void SetInfo(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign in it is not taken as a format again.
  MyRegCrKey(hrConfigNotif, "Info", kRegText, "%s", text);
}

std::string TimeText() {
  char buf[128];
  FormatTime(buf, "%H:%M:%S", static_cast<uint32_t>(ts::Now()));
  return buf;
}

// Gathers the subscriptions of every channel into `bits`; channel 0's are
// taken (served once).
void Gather(uint8_t* bits, uint32_t bytes) {
  std::memset(bits, 0, bytes);
  CASH_LOCK(lock);
  // The smaller of the two sizes bounds the loop, so neither bitmap is overrun.
  const uint32_t n = std::min<uint32_t>(bytes, kNotifBitmap);
  for (notif& ch : CashQue->Notif)
    if (ch.Active && ch.nSubs)
      for (uint32_t i = 0; i < n; ++i) bits[i] |= ch.Bits[i];
  // Cleared under the same lock as the merge: a subscription set in between would otherwise be
  // wiped without being served.
  std::memset(CashQue->Notif[0].Bits, 0, sizeof CashQue->Notif[0].Bits);
  CashQue->Notif[0].nSubs = 0;
}

// One poll of the gathered parameters; false when none was found.
bool Poll(const uint8_t* bits, int nbits) {
  std::unique_ptr<zelxml> req;
  xmlNodePtr select = nullptr;
  int count = 0;
  for (int i = BitSearch(bits, 0, nbits); i >= 0; i = BitSearch(bits, i + 1, nbits)) {
    std::string serial;
    uint32_t memInd = 0;
    {
      CASH_LOCK(lock);
      // The bitmap is sized by szCash, so a bit can lie beyond the entries in use.
      if (static_cast<uint32_t>(i) >= CashQue->nCash) continue;
      const cashcnf* e = CashEntry(static_cast<uint32_t>(i));
      if ((e->oid & kKindMask) != kKindParam || (e->oid & kIdMask) == 0 || (e->flags & kCashDeleted)) continue;
      const char* s = e->oSerial ? StrCash(static_cast<int>(e->oSerial)) : nullptr;
      // Copied while the lock is held, as the string is used after it is released.
      serial = s ? s : "";
      memInd = e->MemInd;
    }
    // Created at the first usable entry, so a null request after the loop means that none was
    // found.
    if (!req) {
      req = std::make_unique<zelxml>();
      xmlNodePtr query = req->NodeCreate(req->Root(), "query");
      req->SetPropA(query, "fsmart", "0");
      req->SetPropA(query, "save", "1");
      select = req->NodeCreate(query, "select");
    }
    xmlNodePtr dev = req->CreateChildByKey(select, "device", "serialnumb", serial.c_str());
    req->CreateChildByKey(dev, "par", "memind", std::to_string(memInd).c_str());
    ++count;
  }
  if (!req) return false;

  SetInfo("%s  Запуск опроса для %d параметров", TimeText().c_str(), count);
  char keys[64];
  // Any nonzero Write2DB becomes SAVE=1: a stored 7 gives 1, and so does a missing value.
  std::snprintf(keys, sizeof keys, "SAVE=%d TRY=%d", NotifValue("Write2DB", 1) != 0 ? 1 : 0,
                static_cast<int>(NotifValue("Try", 0)));
  mem buffer;
  MemInit(&buffer);
  req->Save2File(&buffer);
  req->ClearChanged();
  req.reset();
  const uint32_t start = static_cast<uint32_t>(ts::Now());
  // The buffer travels as INPUT behind a char pointer; the dispatcher recognises it with MemIs. It
  // must live until the call returns.
  const int result = TesmoraXML2(5, reinterpret_cast<const char*>(&buffer), nullptr, Progress, keys,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(start)));
  MemFree(&buffer);
  SetInfo("%s  Выполнено для %d параметров, код заверш. %d", TimeText().c_str(), count, result);
  return true;
}

}  // namespace

void QueryThread(uint32_t* running) {
  DebugMsg("QueryThread() start");
  try {
    Check_hrConfig();
    MyRegCntrl(hrConfigNotif, 0x1000015);
    if (!CurCashQueInit()) throw TsError("the cache is not available");
    const uint32_t nbits = std::min<uint32_t>(static_cast<uint32_t>(szCash) + 1, kNotifEntries);
    // Rounded up to whole bytes: 1001 bits need (1001 + 7) / 8 = 126 bytes.
    const uint32_t bytes = (nbits + 7) / 8;
    uint8_t* bits = static_cast<uint8_t*>(std::malloc(bytes));
    if (!bits) {
      DebugMsg("QueryThread(): malloc() error");
    } else {
      try {
        // No poll begins once the server's stop is set (the poll under way
        // ends its sessions and says the stop itself).
        while (std::atomic_ref<uint32_t>(TsShared().bShutdown).load() == 0) {
          Gather(bits, bytes);
          // Bits set during this poll wait in shared memory for the next Gather.
          if (!Poll(bits, static_cast<int>(nbits))) break;
          if (NotifCheck() != 1 || NotifValue("Active", 0) == 0) break;
        }
      } catch (...) {
        std::free(bits);
        throw;
      }
      std::free(bits);
    }
  } catch (const std::exception& e) {
    DebugMsg("QueryThread(): %s", e.what());
  }
  DebugMsg("QueryThread() stop");
  MyRegCntrl(hrConfigNotif, 0x1000016);
  // Cleared last, after the closing registry call, so that a zero means this work is over.
  if (running) std::atomic_ref<uint32_t>(*running).store(0);
}
