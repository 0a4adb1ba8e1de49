#pragma once

namespace fieldbus {

// What a process serving many network clients sets up once, before it
// serves: ExternIORpc::init() calls both.
namespace process_setup {

// Makes the process ignore SIGPIPE, so that a client that drops its
// connection while being answered cannot end it. Logs an ERROR entry when it
// cannot.
void ignoreSigpipe();

// Raises the soft limit of open descriptors to the hard one: each HTTP
// connection takes one. Silent when it cannot.
void raiseDescriptorLimit();

// Hands the memory the heap has freed back to the system (malloc_trim), so
// that the process returns to its size before a burst of clients. When the
// process's memory is locked (mlockall, as --realtime does), the system keeps
// locked pages even when told they are free: the memory is then unlocked,
// trimmed and locked again, present pages and future ones as they are
// touched (MCL_ONFAULT), so that the freed pages stay out while the pages in
// use never leave memory. That is done only when at least kLockedTrimBytes
// lie free in the heap and `may_unlock` is true (the caller is quiet: while
// the memory is unlocked and locked again the process's address space is
// held, which a real-time thread growing its heap would wait for). Never
// throws.
void returnFreedMemory(bool may_unlock = true);
constexpr unsigned long kLockedTrimBytes = 1024 * 1024;

// True when some of the process's memory is locked (VmLck in
// /proc/self/status is not 0).
bool memoryLocked();

}  // namespace process_setup

}  // namespace fieldbus
