#include "cache/Atoms.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "cache/CashQue.h"
#include "cache/PostRing.h"
#include "base/Portable.h"

namespace {

bool ValidId(uint16_t atom) { return atom >= 1 && atom < kAtomSlots; }

const char* Shown(const char* text) { return text ? text : "(null)"; }

}  // namespace

uint16_t MyAddAtom(const char* text) {
  uint16_t result = 0;
  if (text) {
    try {
      CASH_LOCK(lock);
      cashque* q = CashQue;
      // Every slot is looked at once, beginning after the id handed out last.
      uint32_t i = q->iAtomLast + 1;
      for (uint32_t n = 1; n < kAtomSlots; ++n, ++i) {
        if (i >= kAtomSlots) i = 1;
        if (q->Atom[i] != 0) continue;
        if (LetString(&q->Atom[i], text) == 1) {
          q->iAtomLast = i;
          result = static_cast<uint16_t>(i);
        }
        break;
      }
    } catch (const std::exception&) {
      result = 0;
    }
  }
  if (!result) DebugMsg("MyAddAtom('%s') error", Shown(text));
  return result;
}

uint16_t MySetAtom(uint16_t atom, const char* text) {
  if (!ValidId(atom)) return 0;
  uint16_t result = atom;
  if (!text) {
    result = 0;
  } else {
    try {
      CASH_LOCK(lock);
      uint32_t& slot = CashQue->Atom[atom];
      if (slot != 0 && LetString(&slot, text) != 1) result = 0;
    } catch (const std::exception&) {
      result = 0;
    }
  }
  if (!result) DebugMsg("MySetAtom(,'%s') error", Shown(text));
  return result;
}

uint16_t MyDeleteAtom(uint16_t atom) {
  if (!ValidId(atom)) return atom;
  try {
    CASH_LOCK(lock);
    uint32_t& slot = CashQue->Atom[atom];
    try {
      LetString(&slot, nullptr);
    } catch (const std::exception&) {
      // a block that does not name this slot is left to the compaction check
    }
    slot = 0;
  } catch (const std::exception&) {
    return atom;
  }
  return 0;
}

unsigned MyGetAtomName(uint16_t atom, char* buf, int len) {
  if (!ValidId(atom) || !buf || len < 1) return 0;
  try {
    CASH_LOCK(lock);
    uint32_t slot = CashQue->Atom[atom];
    const char* text = slot ? StrCash(static_cast<int>(slot)) : nullptr;
    if (!text) {
      buf[0] = 0;
      return 0;
    }
    size_t n = strnlen(text, static_cast<size_t>(len) - 1);
    std::memcpy(buf, text, n);
    buf[n] = 0;
    return static_cast<unsigned>(n);
  } catch (const std::exception&) {
    buf[0] = 0;
    return 0;
  }
}

bool AtomGivenUp(const char* text) { return text && std::strcmp(text, kAtomGivenUp) == 0; }

bool AtomAnswer(const char* text, int* exit) {
  if (!text || std::strncmp(text, kAtomAnswer, sizeof kAtomAnswer - 1) != 0) return false;
  if (exit) *exit = std::atoi(text + sizeof kAtomAnswer - 1);
  return true;
}

AtomGiveUp MyGiveUpAtom(uint16_t atom, char* buf, int len) {
  if (buf && len > 0) buf[0] = 0;
  if (!ValidId(atom)) return AtomGiveUp::kAbsent;
  try {
    CASH_LOCK(lock);
    uint32_t& slot = CashQue->Atom[atom];
    const char* text = slot ? StrCash(static_cast<int>(slot)) : nullptr;
    if (!text) return AtomGiveUp::kAbsent;
    if (AtomAnswer(text, nullptr)) {
      if (buf && len > 0) {
        const size_t n = strnlen(text, static_cast<size_t>(len) - 1);
        std::memcpy(buf, text, n);
        buf[n] = 0;
      }
      try {
        LetString(&slot, nullptr);
      } catch (const std::exception&) {
      }
      slot = 0;
      return AtomGiveUp::kAnswered;
    }
    // The post is in the ring or being carried out: the atom stays the main
    // thread's, so that its id names no other line meanwhile.
    if (LetString(&slot, kAtomGivenUp) == 1) return AtomGiveUp::kLeft;
  } catch (const std::exception&) {
  }
  // Not marked: the atom is left as it is (the line may yet be carried out),
  // never freed under its post.
  DebugMsg("MyGiveUpAtom(0x%X) error", atom);
  return AtomGiveUp::kLeft;
}

int MyAnswerAtom(uint16_t atom, const char* text) {
  if (!ValidId(atom) || !text) return 0;
  try {
    CASH_LOCK(lock);
    uint32_t& slot = CashQue->Atom[atom];
    if (slot == 0) return 0;
    const char* now = StrCash(static_cast<int>(slot));
    if (AtomGivenUp(now)) {
      try {
        LetString(&slot, nullptr);
      } catch (const std::exception&) {
      }
      slot = 0;
      return 0;
    }
    if (LetString(&slot, text) == 1) return 1;
  } catch (const std::exception&) {
  }
  DebugMsg("MySetAtom(,'%s') error", text);
  return -1;
}

uint32_t FreeGivenUpAtoms() {
  uint32_t freed = 0;
  try {
    CASH_LOCK(lock);
    cashque* q = CashQue;
    // Posters post and mark under the lock: the pending posts hold still.
    std::vector<bool> named(kAtomSlots, false);
    const uint32_t wr = std::atomic_ref<uint32_t>(q->iPostWr).load() % kPostRing;
    for (uint32_t i = std::atomic_ref<uint32_t>(q->iPostRd).load() % kPostRing; i != wr; i = (i + 1) % kPostRing)
      if ((q->Post[i].oid & kKindMask) == kPostString) {
        // An id past the table names no atom (its line cannot be read).
        const uint32_t atom = q->Post[i].value.lo & 0xFFFF;
        if (atom < kAtomSlots) named[atom] = true;
      }
    for (uint32_t i = 1; i < kAtomSlots; ++i) {
      if (named[i] || q->Atom[i] == 0 || !AtomGivenUp(StrCash(static_cast<int>(q->Atom[i])))) continue;
      try {
        LetString(&q->Atom[i], nullptr);
      } catch (const std::exception&) {
      }
      q->Atom[i] = 0;
      ++freed;
    }
  } catch (const std::exception& e) {
    DebugMsg("FreeGivenUpAtoms(): %s", e.what());
  }
  if (freed) DebugMsg("FreeGivenUpAtoms(): %u", freed);
  return freed;
}
