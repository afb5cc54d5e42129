/*
 * Carries screen-message lines through the shared cache as a ring of atom ids: posting makes an
 * atom and queues its id under the cache lock, taking unlinks the oldest id, copies its text out
 * and frees the atom.
 */
#include "cache/SMsgRing.h"

#include <atomic>
#include <cerrno>
#include <exception>

#include "cache/Atoms.h"
#include "cache/CashQue.h"
#include "base/Portable.h"

namespace {

std::atomic_ref<uint32_t> Pending() { return std::atomic_ref<uint32_t>(CashQue->nSMsg); }

}  // namespace

int CashSMsgPost(const char* text) {
  if (!text) return 1;
  uint16_t atom = MyAddAtom(text);
  if (!atom) return 0;
  try {
    CASH_LOCK(lock);
    cashque* q = CashQue;
    uint32_t rd = q->iSMsgRd % kSMsgRing;
    uint32_t wr = q->iSMsgWr % kSMsgRing;
    // One slot stays empty to tell a full ring from an empty one, so at most 1023 lines wait: with
    // rd 0 and wr 1023, the next post first drops slot 0.
    if ((wr + 1) % kSMsgRing == rd) {
      MyDeleteAtom(static_cast<uint16_t>(q->SMsg[rd] & 0xFFFF));
      q->iSMsgRd = (rd + 1) % kSMsgRing;
      Pending().fetch_sub(1);
    }
    q->SMsg[wr] = atom;
    q->iSMsgWr = (wr + 1) % kSMsgRing;
    Pending().fetch_add(1);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("Send2SMsg(): %s", e.what());
    MyDeleteAtom(atom);
    return 0;
  }
}

bool CashSMsgTake(std::string* out) {
  try {
    CASH_LOCK(lock);
    cashque* q = CashQue;
    uint32_t rd = q->iSMsgRd % kSMsgRing;
    if (rd == q->iSMsgWr % kSMsgRing) return false;
    uint16_t atom = static_cast<uint16_t>(q->SMsg[rd] & 0xFFFF);
    // The slot is given up before the text is read, so an unreadable line cannot block those
    // behind it.
    q->iSMsgRd = (rd + 1) % kSMsgRing;
    Pending().fetch_sub(1);
    char text[kMaxCashString + 1] = "";
    if (MyGetAtomName(atom, text, sizeof text) == 0) {
      // Taken but unreadable: the atom stays.
      DebugMsg("MyGetAtomName(0x%X) error %d", atom, errno);
      if (out) out->clear();
      return true;
    }
    MyDeleteAtom(atom);
    if (out) *out = text;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
