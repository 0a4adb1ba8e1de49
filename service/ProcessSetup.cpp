/*
 * Sets up what a daemon serving many clients needs once, and returns freed heap memory to the
 * system later. The memory return checks memoryLocked(), which reads VmLck from /proc/self/status.
 * Unlocked memory is simply trimmed; locked memory is unlocked, trimmed and locked again, and only
 * when allowed and worthwhile.
 */
#include "service/ProcessSetup.h"

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/Logger.h"

namespace fieldbus {

namespace process_setup {

void ignoreSigpipe() {
  struct sigaction action;
  // The zeroed struct leaves sa_flags at 0. Ignoring the signal needs no flags.
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) {
    Logger::getInstance()->log<Logger::ERROR>(
        std::string("RPC cannot ignore SIGPIPE: ") + std::strerror(errno), __func__, __LINE__);
  }
}

void raiseDescriptorLimit() {
  rlimit limit;
  // Nothing is done when the limits cannot be read or the soft limit already reaches the hard one.
  // setrlimit's result is not checked.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool memoryLocked() {
  // The "e" mode flag opens the file close-on-exec.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  unsigned long locked_kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // Only the first VmLck line counts. Without one, the locked size stays 0 and the memory counts
    // as unlocked.
    if (std::sscanf(line, "VmLck: %lu", &locked_kib) == 1) break;
  }
  std::fclose(status);
  return locked_kib > 0;
}

void returnFreedMemory(bool may_unlock) {
  if (!memoryLocked()) {
    malloc_trim(0);
    return;
  }
  if (!may_unlock) return;
  const struct mallinfo2 heap = mallinfo2();
  // fordblks is the free bytes the heap holds. Below 1 MiB the unlock and relock are not worth
  // their cost.
  if (heap.fordblks < kLockedTrimBytes) return;
  // Unlocking leaves every page where it is; only the trim takes the free
  // ones out, and locking again on fault does not bring them back.
  if (munlockall() != 0) return;
  malloc_trim(0);
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
    Logger::getInstance()->log<Logger::ERROR>(
        std::string("Memory cannot be locked again after handing freed memory back: ") + std::strerror(errno),
        __func__, __LINE__);
  }
}

}  // namespace process_setup

}  // namespace fieldbus
