/*
 * Runs queued tasks and repeating timers one at a time on a single thread. The queue, the timer
 * map and the state flags are shared under mu_, which Loop releases around each callback so that a
 * task may itself post, send or set timers. Waiting tasks go before due timers, and tasks are
 * refused until Start has run.
 */
#include "ui/UiThread.h"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "Clock.h"

namespace ts {

UiThread::~UiThread() { Quit(); }

void UiThread::Start(std::function<void()> init) {
  std::lock_guard<std::mutex> l(mu_);
  if (running_) return;
  quit_ = false;
  running_ = true;
  pid_ = getpid();
  if (init) tasks_.push_front(std::move(init));
  thread_ = std::thread([this] { Loop(); });
  // Loop begins by taking mu_, which is still held here, so id_ is set before any task can ask
  // OnThread.
  id_ = thread_.get_id();
}

void UiThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) return;
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

bool UiThread::Send(const std::function<void()>& task) {
  if (OnThread()) {
    task();
    return true;
  }
  std::mutex m;
  std::condition_variable done;
  bool finished = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_ || quit_ || pid_ != getpid()) return false;
    tasks_.push_back([&] {
      task();
      std::lock_guard<std::mutex> g(m);
      finished = true;
      done.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock<std::mutex> g(m);
  // A thread that quits before the task ran drops it: do not wait for ever.
  while (!finished) {
    if (done.wait_for(g, std::chrono::milliseconds(50), [&] { return finished; })) break;
    if (!Running()) return false;
  }
  return true;
}

void UiThread::SetTimer(uint32_t id, uint32_t ms, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    timers_[id] = Timer{ms, TickCount() + ms, std::move(fn)};
  }
  cv_.notify_all();
}

void UiThread::KillTimer(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  timers_.erase(id);
}

void UiThread::Quit() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_ || pid_ != getpid()) return;
    quit_ = true;
  }
  cv_.notify_all();
  // Called from one of its own tasks, Quit only raises the flag, since a thread can't join itself.
  if (thread_.joinable() && !OnThread()) thread_.join();
}

bool UiThread::OnThread() const { return std::this_thread::get_id() == id_ && id_ != std::thread::id(); }

bool UiThread::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_ && !quit_ && pid_ == getpid();
}

void UiThread::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!quit_) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task();
      l.lock();
      continue;
    }
    // Timers that are due, each once per turn.
    const uint32_t now = TickCount();
    std::vector<std::function<void()>> due;
    for (auto& [id, t] : timers_) {
      if (TickDelta(t.due, now) >= 0) {
        // Counted from now, not from the old due time, so a late turn makes one call and no burst:
        // a 100 ms timer due at 1000 and seen at 1350 is next due at 1450.
        t.due = now + t.ms;
        // Copied, so a callback running without the lock may kill or replace its own timer.
        due.push_back(t.fn);
      }
    }
    if (!due.empty()) {
      l.unlock();
      for (auto& fn : due) fn();
      l.lock();
      continue;
    }
    // The clock may be a test's: look again soon rather than sleep to the due time.
    cv_.wait_for(l, std::chrono::milliseconds(10));
  }
  running_ = false;
  tasks_.clear();
  timers_.clear();
}

}  // namespace ts
