// Screen messages: lines posted for the main process to show (status lines,
// alarm list entries, acknowledge boxes), and the attribute flag letters.
#pragma once

#include <cstdint>
#include <string>

#include "TsExport.h"

// Posts one screen-message line ("SMSG=...", "QMSG=...", "VMSG=..."); 1.
int Send2SMsg(const char* text);

// The screen-message ring lives in the shared current-values cache, which
// installs its poster here. Until one is installed, lines go to a ring of
// 1,024 lines private to this process (the oldest dropped when full).
using SMsgPoster = int (*)(const char* text);
void SetSMsgPoster(SMsgPoster poster);
// Takes the oldest line of the private ring; false when it is empty.
bool SMsgTakeLocal(std::string& out);

// Status line of the calling thread: posts VMSG="text" TID=tid; NULL clears it.
TS_EXPORT void ViewMessage(const char* text);
__attribute__((format(printf, 1, 2))) void ViewMessage2(const char* fmt, ...);
TS_EXPORT void CloseMessage();

// Attribute bits <-> flag letters ('?', 'O', 'C', 'H', then 'G', 'P', 'F', '-').
TS_EXPORT uint32_t Flags2Attr(const char* text);
// `out` holds at least 6 characters.
TS_EXPORT void Attr2Flags(uint32_t attr, char* out);

// Copy of `text` made safe to stand inside a quoted value of a key=value line:
// double and single quotes become the byte 0x94.
std::string QuoteSafe(const char* text);
