/*
 * Puts the calling thread under SCHED_FIFO at the given priority, then locks all present and
 * future process memory, logging one ERROR or INFO entry and answering whether both steps took
 * effect.
 */
#include "daemon/Realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "daemon/Logger.h"

namespace Realtime {

bool applyToCurrentThread(int priority) {
  Logger* logger = Logger::getInstance();
  sched_param param{};
  param.sched_priority = priority;
  // pthread_setschedparam answers the error instead of setting errno.
  const int sched_error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  // On failure the memory is left unlocked and the thread keeps its former policy.
  if (sched_error != 0) {
    // Only EPERM gets the capability and RLIMIT_RTPRIO hint; other errors show just strerror's
    // text.
    const char* hint = sched_error == EPERM
                           ? " (needs CAP_SYS_NICE or a real-time priority limit, RLIMIT_RTPRIO, "
                             "of at least this priority)"
                           : "";
    logger->log<Logger::ERROR>(
        "Exchange thread cannot run under SCHED_FIFO priority %d: %s%s; it runs at "
        "normal priority",
        __func__, __LINE__, priority, std::strerror(sched_error), hint);
    return false;
  }
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    // errno is saved at once, before the logger's own calls can overwrite it.
    const int lock_error = errno;
    logger->log<Logger::ERROR>(
        "Exchange thread runs under SCHED_FIFO priority %d, but the memory cannot be "
        "locked: %s (the locked-memory limit, RLIMIT_MEMLOCK, is too small)",
        __func__, __LINE__, priority, std::strerror(lock_error));
    // The thread keeps SCHED_FIFO here; only the memory lock is missing.
    return false;
  }
  logger->log<Logger::INFO>("Exchange thread runs under SCHED_FIFO priority %d, memory locked", __func__,
                            __LINE__, priority);
  return true;
}

}  // namespace Realtime
