/*
 * Runs submitted tasks on a fixed set of threads that share one Shared block: a FIFO queue, a
 * running count and a stopping flag, all under one mutex. submit queues and wakes one worker. Each
 * worker pops, runs the task unlocked, and signals idle when the queue is empty and nothing runs.
 * The destructor stops the pool and drops queued tasks.
 */
#include "shell/worker_pool.h"

#include <cstdio>
#include <exception>

namespace velmora {

WorkerPool::WorkerPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  // Zero is raised to one, so submitted tasks always have a thread.
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(work, shared_);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->stopping = true;
    // Queued tasks never run; tasks already running finish on their detached threads.
    shared_->tasks.clear();
  }
  shared_->wake.notify_all();
  // Each worker got its own shared_ptr copy, so Shared lives on after the pool is gone.
  for (auto& t : threads_) t.detach();  // each worker owns a reference to `shared_`
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(shared_->mutex);
    shared_->tasks.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

void WorkerPool::wait_idle() {
  std::unique_lock<std::mutex> g(shared_->mutex);
  // Both parts are checked under the lock that also covers popping and counting, so no task is
  // between queue and count.
  shared_->idle.wait(g, [&] { return shared_->tasks.empty() && shared_->running == 0; });
}

void WorkerPool::work(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> g(shared->mutex);
  for (;;) {
    shared->wake.wait(g, [&] { return shared->stopping || !shared->tasks.empty(); });
    // A woken worker exits on stopping at once, even mid-loop.
    if (shared->stopping) return;
    auto task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    // Counted before unlocking, so wait_idle never sees an empty queue and zero running while this
    // task is out.
    ++shared->running;
    g.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "worker task failed\n");
    }
    // The task and its captures are destroyed before `running` drops, so idle also means they are
    // released.
    task = nullptr;
    g.lock();
    --shared->running;
    if (shared->tasks.empty() && shared->running == 0) shared->idle.notify_all();
  }
}

}  // namespace velmora
