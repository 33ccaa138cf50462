// SpinPause: one step of a short busy wait (a flag, a device watched for a
// few microseconds), telling the core that this thread only waits.
#pragma once

namespace jorv::sync {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace jorv::sync
