// Carrying out screen messages in the main process: acknowledge boxes,
// status lines of threads (the eight status slots of the shared cache) and
// alarm-window lines. There is no kernel window: boxes go to the UiHost.
#pragma once

#include <cstdint>

// Takes one screen message and carries it out: 0 when there was none, else 1.
int SMsgProcess();
// Shows `text` (at most 79 characters kept) as the status line of thread
// `tid`, which gives up any slot it held; nothing when all slots are busy.
void _ViewMessage(const char* text, uint32_t tid);
// Frees the status slots held by thread `tid`.
void _CloseMessage(uint32_t tid);
