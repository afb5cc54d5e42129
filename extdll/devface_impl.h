// Pieces the framework's own files share; not for drivers.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

class driver;

namespace extdll_impl {

// The calling thread's instance: the plug-in's thread-local slot.
driver*& ThreadSlot();
// true while the instance lives (made by DevInit and not yet destroyed).
bool IsLive(const void* drv);
void AddLive(driver* drv);
void ForgetLive(driver* drv);
// Ends an instance for good: forgets it, reaps its ended thread, destroys it.
void DestroyInstance(driver* drv);
// Asks the instance's thread to stop and waits for its end for waitMs at
// most; the instance stays with what its thread made. 1 once it has ended.
int HaltThread(driver* drv, uint32_t waitMs);

// The stop before a session's close (control command CTL_STOP_SESSIONS):
// raises the stop flag, waits a bounded while for the driver thread, then
// ends each device session still under way (driver::EndCutSessions). 1 when
// the thread finished, else 0. Called without the instance lock.
int StopSessions(driver* d, const char* reason);

// Copies at most size - 1 characters of src and terminates (size > 0).
inline void Copy(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  size_t n = 0;
  if (src)
    while (n + 1 < size && src[n]) ++n;
  for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = 0;
}

// 200 non-blocking tries 5 ms apart, then the timeout text (with the
// holder's tag) to the trace and a wait without limit.
void TakeLock(std::recursive_mutex& m, std::atomic<int>& holds, std::atomic<int>& holderTag,
              int tag, const char* timeoutText);
void DropLock(std::recursive_mutex& m, std::atomic<int>& holds);

// The value of the last KEY= at a word start (any case), or nullptr.
const char* FindKey(const char* text, const char* key);
// Length of the value at `value` (quoted: between the quotes).
size_t ValueLength(const char* value, bool* quoted);

// A device string with the values of PASSW and the password of an IPT
// gateway shown as "***", whatever their length.
std::string MaskSecrets(const char* text);

}  // namespace extdll_impl
