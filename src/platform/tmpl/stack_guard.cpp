#include "platform/tmpl/stack_guard.h"

#include <pthread.h>

#include <algorithm>

namespace zarn::tmpl {
namespace {

constexpr size_t kSafetyMargin = 256u << 10;

// The free stack of the calling thread below `here`, or 0 when unknown.
size_t FreeStackBelow(const char* here) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr) return 0;
  const char* low = static_cast<const char*>(addr);
  return here > low ? static_cast<size_t>(here - low) : 0;
}

}  // namespace

StackGuard::StackGuard(size_t max_bytes) {
  base_ = static_cast<const char*>(__builtin_frame_address(0));
  size_t free = FreeStackBelow(base_);
  size_t usable = free > kSafetyMargin ? free - kSafetyMargin : free / 2;
  limit_ = free == 0 ? max_bytes : std::min(max_bytes, usable);
}

}  // namespace zarn::tmpl
