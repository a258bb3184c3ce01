/*
 * Sets the calling thread's name through pthreads, ignoring any error result.
 */
#include "threads/thread_name.hpp"

#include <pthread.h>

namespace orvo::threads {

void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace orvo::threads
