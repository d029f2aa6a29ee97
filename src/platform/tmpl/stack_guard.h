#pragma once

// Bounds the stack that the recursive parser and executor may use, so that deep nesting ends in
// an error rather than a stack overflow, whatever the size of the calling thread's stack.

#include <cstddef>

namespace zarn::tmpl {

class StackGuard {
 public:
  // Allows up to `max_bytes` below the caller's frame, less when the thread has less free stack
  // (a safety margin stays untouched).
  explicit StackGuard(size_t max_bytes);
  // True while the current frame lies within the allowance.
  bool Ok() const {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    return !(base_ > here && static_cast<size_t>(base_ - here) > limit_);
  }
  size_t limit() const { return limit_; }

 private:
  const char* base_;
  size_t limit_;
};

}  // namespace zarn::tmpl
