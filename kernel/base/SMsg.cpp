/*
 * Builds one-line screen messages and hands them to an installed poster, or to a mutex-guarded
 * queue in this process while there is none. Status text is quoted, cut to length and tagged with
 * the thread id before it is posted. Two further functions convert attribute bits to flag letters
 * and back.
 */
#include "base/SMsg.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "base/Portable.h"

namespace {

constexpr size_t kLocalRing = 1024;
// A posted VMSG line holds at most this many characters.
constexpr size_t kMaxVmsgLine = 4195;

std::atomic<SMsgPoster> gPoster{nullptr};
std::mutex gLocalMutex;
std::deque<std::string> gLocal;

int PostLocal(const char* text) {
  std::lock_guard<std::mutex> lock(gLocalMutex);
  if (gLocal.size() >= kLocalRing) gLocal.pop_front();
  gLocal.emplace_back(text);
  return 1;
}

int ThreadId() { return static_cast<int>(gettid()); }

}  // namespace

int Send2SMsg(const char* text) {
  if (!text) return 1;
  SMsgPoster poster = gPoster.load();
  // Lines already queued locally are not forwarded when a poster is installed later; they wait for
  // SMsgTakeLocal.
  return poster ? poster(text) : PostLocal(text);
}

void SetSMsgPoster(SMsgPoster poster) { gPoster.store(poster); }

bool SMsgTakeLocal(std::string& out) {
  std::lock_guard<std::mutex> lock(gLocalMutex);
  if (gLocal.empty()) return false;
  out = std::move(gLocal.front());
  gLocal.pop_front();
  return true;
}

std::string QuoteSafe(const char* text) {
  std::string s = text ? text : "";
  SafeStr(s.data());
  return s;
}

TS_EXPORT void ViewMessage(const char* text) {
  char tail[32];
  if (!text) {
    std::snprintf(tail, sizeof tail, "VMSG=NULL TID=%d", ThreadId());
    Send2SMsg(tail);
    return;
  }
  std::snprintf(tail, sizeof tail, "\" TID=%d", ThreadId());
  std::string body = QuoteSafe(text);
  // The 6 is the length of VMSG=" before the body. With TID=1234 the tail takes 10 characters,
  // leaving 4179 for text.
  size_t room = kMaxVmsgLine - 6 - std::char_traits<char>::length(tail);
  if (body.size() > room) body.resize(room);  // the text is cut, never the TID
  std::string line = "VMSG=\"" + body + tail;
  Send2SMsg(line.c_str());
}

void ViewMessage2(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  // Output beyond 1023 characters is cut here, before quoting.
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  ViewMessage(buf);
}

TS_EXPORT void CloseMessage() { ViewMessage(nullptr); }

// Order matters: O, C and H discard flag bits gathered so far, so "OG" gives 5 but "GO" gives 1. O
// and C together give 3, the same as H or NULL.
TS_EXPORT uint32_t Flags2Attr(const char* text) {
  if (!text) return 3;
  uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case 'O': v = (v & 2) | 1; break;
      case 'C': v = (v & 1) | 2; break;
      case 'H': v = 3; break;
      case '?': v &= 3; break;
      case 'G': v |= 4; break;
      case 'P': v |= 8; break;
      case 'F': v |= 0x400; break;
      case '-': v |= 0x10; break;
      default: break;
    }
  }
  return v;
}

// The state letter comes first, so Flags2Attr can read the result back: 0x405 becomes "OGF".
TS_EXPORT void Attr2Flags(uint32_t attr, char* out) {
  if (!out) return;
  static const char kState[4] = {'?', 'O', 'C', 'H'};
  char* p = out;
  *p++ = kState[attr & 3];
  if (attr & 4) *p++ = 'G';
  if (attr & 8) *p++ = 'P';
  if (attr & 0x400) *p++ = 'F';
  if (attr & 0x10) *p++ = '-';
  *p = 0;
}
