// A named lock that says "this program is running": an exclusive flock on a
// shared object, dropped by the system when the holder ends or dies. Held
// shared, it says "some process is in this state": many hold it together.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ts {

class NamedLock {
 public:
  // Takes the lock; nullptr when another process holds it (*sysError
  // EWOULDBLOCK) or it cannot be made. The holder's note (who holds it)
  // is kept with the lock for others to read.
  static std::unique_ptr<NamedLock> TryHold(std::string_view name, int* sysError = nullptr,
                                            std::string_view note = {});
  // True while some process holds the lock of that name.
  static bool Held(std::string_view name);
  // The note of the lock's holder ("" when none or not held).
  static std::string Note(std::string_view name);
  // Holds the lock shared, beside other holders; nullptr when it cannot be
  // made. Waits only while a look (HeldByAny) has it for a moment.
  static std::unique_ptr<NamedLock> HoldShared(std::string_view name);
  // True while some process holds the lock of that name, shared or not. A
  // look of another process at the same moment may make it seem held.
  static bool HeldByAny(std::string_view name);

  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  NamedLock() = default;
  std::string name_;
  int fd_ = -1;
  bool shared_ = false;  // others may hold it too: the name stays
};

}  // namespace ts
