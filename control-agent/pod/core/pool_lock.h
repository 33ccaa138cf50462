// ChainRWMutex: the read-write lock of one link of a resource chain (a pool,
// a node credential). Writer-preferring: a writer that waits holds back new
// readers, so a pool's write chain lock is not starved by a stream of
// readers. No time-outs; not recursive.
//
// Thread safety: as std::shared_mutex.
#pragma once

#include <pthread.h>

namespace jorv::controlagent::pod {

class ChainRWMutex {
 public:
  ChainRWMutex() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~ChainRWMutex() { pthread_rwlock_destroy(&l_); }
  ChainRWMutex(const ChainRWMutex&) = delete;
  ChainRWMutex& operator=(const ChainRWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&l_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&l_) == 0; }
  void unlock() { pthread_rwlock_unlock(&l_); }
  void lock_shared() { pthread_rwlock_rdlock(&l_); }
  void unlock_shared() { pthread_rwlock_unlock(&l_); }

 private:
  pthread_rwlock_t l_;
};

}  // namespace jorv::controlagent::pod
