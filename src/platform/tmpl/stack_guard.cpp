#include "platform/tmpl/stack_guard.h"

#include <pthread.h>

#include <algorithm>

namespace zarn::tmpl {
namespace {

constexpr size_t kSafetyMargin = 256u << 10;

// The lowest address of the calling thread's stack, or nullptr when unknown. Asked once per
// thread: pthread_getattr_np makes system calls (and reads /proc/self/maps on the main thread),
// and a guard is set up for every template parsed.
const char* StackLow() {
  thread_local const char* low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return static_cast<const char*>(nullptr);
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc != 0 ? nullptr : static_cast<const char*>(addr);
  }();
  return low;
}

// The free stack of the calling thread below `here`, or 0 when unknown.
size_t FreeStackBelow(const char* here) {
  const char* low = StackLow();
  if (low == nullptr) return 0;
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
