#include "service/ProcessSetup.h"

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/Logger.h"

namespace fieldbus {

namespace process_setup {

void ignoreSigpipe() {
  struct sigaction action;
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
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace process_setup

}  // namespace fieldbus
