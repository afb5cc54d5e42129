// The screen-message ring of the shared cache: 1,024 slots, each holding the
// atom id of one line for the main process's screen-message handling.
#pragma once

#include <string>

// Stores the line as an atom and queues its id; when the ring is full the
// oldest line is dropped and its atom freed. 1, or 0 when the line could not
// be stored. Installed as the poster of Send2SMsg once the cache is mapped.
int CashSMsgPost(const char* text);
// Takes the oldest line (its atom is freed); false when the ring is empty.
bool CashSMsgTake(std::string* out);
