// Named shared memory that lives while any process holds it open, as a
// system file mapping does: the creator zero-fills it and runs the
// initialiser before any opener sees it; a segment whose holders all died is
// gone (the next creator starts it afresh). The names of an installation's
// segments go with its last process (SharedNames.h).
//
// A durable segment lives in a file instead (CreateDurable): its data
// outlive every holder, a crash of all of them included. The first holder
// after that finds the file whole (same size, marked ready) and runs the
// recoverer on it in place of the initialiser; a file that is not whole, or
// that the recoverer rejects, is zero-filled and initialised afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ts {

// POSIX name of a shared object: "/", then $TESMORA_SHM_PREFIX (tests set it
// to isolate themselves), then the name with '\' and '/' mapped to '.'.
std::string ShmName(std::string_view name);

enum class ShmError {
  kNone,
  kNotFound,  // no segment of that name
  kOpen,      // the segment could not be created, opened or sized
  kMap,       // it could not be mapped
  kInit,      // the initialiser failed, or the segment was never made ready
  kSpace,     // the file system has no room for the whole segment
};

class SharedMemory {
 public:
  // Runs once, in the creating process, on the zeroed data.
  using Init = std::function<void(void* data, size_t size)>;

  // Creates the segment with size bytes of data, or opens the existing one
  // (whose size may differ: see size()). *created tells which.
  static std::unique_ptr<SharedMemory> Create(std::string_view name, size_t size, const Init& init,
                                              bool* created, ShmError* error, int* sysError);
  // Runs in the first holder of a durable segment whose file was left
  // whole; false when its data can't be used (they are then started afresh).
  // A file left whole with another size is shown to it too (with that size,
  // in a copy of its own), so that it may read what to carry over; it is
  // then made afresh whatever the answer.
  using Recover = std::function<bool(void* data, size_t size)>;
  // Creates or opens the durable segment `name` kept in the file `path`;
  // *recovered tells that the data were left by earlier holders.
  static std::unique_ptr<SharedMemory> CreateDurable(std::string_view name, const std::string& path, size_t size,
                                                     const Init& init, const Recover& recover, bool* created,
                                                     bool* recovered, ShmError* error, int* sysError);
  // Opens an existing segment; kNotFound when there is none.
  static std::unique_ptr<SharedMemory> Open(std::string_view name, ShmError* error, int* sysError);
  // Read-only view of an existing segment's data, held by nobody: it stays
  // mapped until Unpeek. nullptr when there is none.
  // `path` names the file of a durable segment.
  static const void* Peek(std::string_view name, size_t* size, const std::string* path = nullptr);
  static void Unpeek(const void* data);
  // Removes the segments whose names start with namePrefix and that nobody
  // holds any more (their holders died); the number removed. Guards found
  // without their segment are removed too.
  static int RemoveOrphans(std::string_view namePrefix);

  // Unmaps; the last process that holds the segment removes its name.
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Keeps the memory mapped and held to the end of the process and frees
  // this handle; the data address.
  static void* Keep(std::unique_ptr<SharedMemory> shm);

  void* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& name() const { return name_; }

 private:
  SharedMemory() = default;
  static std::unique_ptr<SharedMemory> Attach(std::string_view name, size_t size, const Init* init,
                                              bool* created, ShmError* error, int* sysError,
                                              const std::string* path = nullptr, const Recover* recover = nullptr,
                                              bool* recovered = nullptr);

  std::string name_;  // POSIX name
  int fd_ = -1;
  void* base_ = nullptr;
  size_t mapped_ = 0;
  void* data_ = nullptr;
  size_t size_ = 0;
  uint32_t owner_ = 0;  // process that opened it (a forked child only closes)
  bool durable_ = false;  // kept in a file that outlives the holders
};

}  // namespace ts
