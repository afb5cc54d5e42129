// The thread that owns the kernel's windows. There are no windows here: the
// window models live on this thread and everything that would be a window
// message reaches them as a task. Tasks run in order; Send waits for its
// task, as SendMessage waits for the window procedure. Timers run on the
// injectable clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ts {

class UiThread {
 public:
  UiThread() = default;
  ~UiThread();  // quits and joins
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // Starts the thread; `init` runs on it first.
  void Start(std::function<void()> init);
  // Queues a task.
  void Post(std::function<void()> task);
  // Runs the task on the thread and waits for it (at once when called on the
  // thread itself). False when the thread is not running.
  bool Send(const std::function<void()>& task);
  // Runs `fn` every `ms` milliseconds of the clock until killed; a timer of
  // the same id is replaced.
  void SetTimer(uint32_t id, uint32_t ms, std::function<void()> fn);
  void KillTimer(uint32_t id);
  // Ends the loop after the task running now, and joins (not from the thread).
  void Quit();
  bool OnThread() const;
  bool Running() const;

 private:
  struct Timer {
    uint32_t ms;
    uint32_t due;
    std::function<void()> fn;
  };
  void Loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<uint32_t, Timer> timers_;
  bool quit_ = false;
  bool running_ = false;
  int pid_ = 0;  // a forked child has no such thread
  std::thread::id id_;
  std::thread thread_;
};

}  // namespace ts
