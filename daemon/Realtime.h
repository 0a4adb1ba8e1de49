#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "log/Logger.h"

namespace fieldbus {

// Real-time scheduling for the exchange thread. Off unless asked for: the
// daemon thread calls applyToCurrentThread() at its start when a priority was
// given, so only that thread runs under SCHED_FIFO; the HTTP side, which any
// client can keep busy, stays at normal priority.
namespace Realtime {

// The SCHED_FIFO priorities a thread can be given.
constexpr int kMinPriority = 1;
constexpr int kMaxPriority = 99;

// Puts the calling thread under SCHED_FIFO at `priority` and then locks the
// process's memory, present and future (mlockall), so that the exchange does
// not wait for page faults. When the priority cannot be set, one ERROR entry
// says why, the memory is not locked and the thread runs on as it was; when
// only the memory cannot be locked, one ERROR entry says why and the thread
// keeps its priority. Success is logged at INFO. Returns true when both took
// effect. Never throws. Inline, like the daemon template that calls it, so
// that whatever links the template needs nothing more.
inline bool applyToCurrentThread(int priority) {
  Logger* logger = Logger::getInstance();
  sched_param param{};
  param.sched_priority = priority;
  // pthread_setschedparam answers the error instead of setting errno.
  const int sched_error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (sched_error != 0) {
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
    const int lock_error = errno;
    logger->log<Logger::ERROR>(
        "Exchange thread runs under SCHED_FIFO priority %d, but the memory cannot be "
        "locked: %s (the locked-memory limit, RLIMIT_MEMLOCK, is too small)",
        __func__, __LINE__, priority, std::strerror(lock_error));
    return false;
  }
  logger->log<Logger::INFO>("Exchange thread runs under SCHED_FIFO priority %d, memory locked", __func__,
                            __LINE__, priority);
  return true;
}

}  // namespace Realtime

}  // namespace fieldbus
