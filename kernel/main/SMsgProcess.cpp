/*
 * Takes queued screen messages one at a time and turns them into message boxes, status lines or
 * alarm lines. SMsgProcess splits a line into key=value pairs and picks the action by the first
 * key; status lines go through _ViewMessage and _CloseMessage. Those two share the slots of
 * CashQue->VMsg, where tick holds a slot's state: 0 free, 1 being filled, higher values shown.
 */
#include "main/SMsgProcess.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/CashQue.h"
#include "Clock.h"
#include "cache/CurCashProcess.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/SMsg.h"
#include "cache/SMsgRing.h"
#include "ui/KernelWnd.h"

namespace {

constexpr int kPairs = 16;

std::atomic_ref<uint32_t> Word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

void ClearSlots(uint32_t tid) {
  for (vmsgslot& s : CashQue->VMsg) {
    if (Word(s.tid).load() == tid && Word(s.tick).load() != 0) {
      // The tid goes first: once tick is 0 another thread may claim the slot, and a later store
      // would wipe its tid.
      Word(s.tid).store(0);
      Word(s.tick).store(0);
    }
  }
}

uint32_t Number(const KeyPar* pairs, const char* key) {
  const char* v = GetPar(pairs, key);
  return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}

}  // namespace

void _ViewMessage(const char* text, uint32_t tid) {
  if (!CurCashQueInit()) return;
  ClearSlots(tid);
  for (vmsgslot& s : CashQue->VMsg) {
    uint32_t free = 0;
    // Swapping 0 for 1 in one step keeps two threads from filling the same slot.
    if (!Word(s.tick).compare_exchange_strong(free, 1)) continue;
    Word(s.tid).store(tid);
    Word(s.pid).store(ts::CurrentProcessId());
    std::snprintf(s.Text, sizeof s.Text, "%s", text ? text : "");
    uint32_t tick = ts::TickCount();
    // Ticks 0 and 1 are states, so a clock reading of either is stored as 2.
    Word(s.tick).store(tick > 1 ? tick : 2);
    break;
  }
  // Also when every slot was taken: the window is told all the same.
  KernelStatusChanged(1);
}

void _CloseMessage(uint32_t tid) {
  if (!CurCashQueInit()) return;
  ClearSlots(tid);
  KernelStatusChanged(0);
}

int SMsgProcess() {
  std::string line;
  // The local queue is tried only when the shared ring yields nothing.
  if (!(CurCashQueInit() && CashSMsgTake(&line)) && !SMsgTakeLocal(line)) return 0;
  for (char& c : line)
    if (c == '\'') c = '|';
  KeyPar pairs[kPairs];
  if (line.empty()) return 1;  // its atom could not be read
  const std::string text = line;
  if (Syntax(line.data(), pairs, kPairs) <= 0 || !pairs[0].key) {
    DebugMsg("OIDSTR '%s' error", text.c_str());
    return 1;
  }
  const char* key = pairs[0].key;
  const char* value = pairs[0].value ? pairs[0].value : "";
  if (!std::strcmp(key, "QMSG")) {
    MessageBox2("%s", value);
  } else if (!std::strcmp(key, "VMSG")) {
    const uint32_t tid = Number(pairs, "TID");
    if (!std::strcmp(value, "NULL")) _CloseMessage(tid);
    else _ViewMessage(value, tid);
  } else if (!std::strcmp(key, "SMSG")) {
    MsgAlarm(nullptr, Number(pairs, "OID"), static_cast<int>(Number(pairs, "EVT")), Number(pairs, "TM"), value);
  }
  // An unknown key also ends here: 1 means a message was taken, not that it was carried out.
  return 1;
}
