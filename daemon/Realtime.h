#pragma once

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
// effect. Never throws.
bool applyToCurrentThread(int priority);

}  // namespace Realtime
