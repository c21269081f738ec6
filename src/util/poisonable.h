#pragma once
// A value behind a mutex that remembers whether a holder ended abnormally (left the lock
// by an exception). The mark stays for the rest of the process; every later holder is told,
// and decides for itself whether to fail ("poisoned lock: another task failed inside") or
// to skip its step.

#include <exception>
#include <mutex>
#include <utility>

namespace velmora {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  class Guard {
   public:
    explicit Guard(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    // Whether an earlier holder ended abnormally while holding the lock.
    bool poisoned() const { return owner_->poisoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> g(mutex_);
    return poisoned_;
  }

  // For tests: marks the lock as a failed holder would.
  void poison_for_test() {
    std::lock_guard<std::mutex> g(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace velmora
