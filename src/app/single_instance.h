#pragma once
// One running program per user: start-up takes an exclusive lock on `velmora.instance.lock` in
// the per-user configuration folder (the secure store) and data folder (the page's storage) and
// holds it until the process ends, so two programs never share a store or a PIN counter.

#include <functional>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "util/result.h"

namespace velmora {

inline constexpr const char* kInstanceLockName = "velmora.instance.lock";

// The held locks; released when it is destroyed (or the process ends).
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();

 private:
  friend Result<InstanceLock> claim_single_instance(const AppContext&, const std::function<const char*(const char*)>&);
  std::vector<int> fds_;
};

// Fails with a message naming the folder when another program holds it. A folder that cannot be
// named or created is not claimed (the store reports its own errors).
Result<InstanceLock> claim_single_instance(const AppContext& context,
                                           const std::function<const char*(const char*)>& env);

}  // namespace velmora
