// Compiled, never linked, by the tests log_format_*: the logger's formats are
// checked by the compiler. Without LOG_FORMAT_MISMATCH every call matches its
// format and the file compiles; with it set to 1 or 2 one call passes an
// argument its format does not take, and the compiler must refuse it.

#include <string>

#include "log/Logger.h"

namespace fieldbus {

void logCount(Logger* logger, const std::string& method, long count) {
#if LOG_FORMAT_MISMATCH == 1
  logger->log<Logger::ERROR>("%s fault %d", __func__, __LINE__, method.c_str(), method.c_str());
#else
  logger->log<Logger::ERROR>("%s fault %ld", __func__, __LINE__, method.c_str(), count);
#endif
}

void appendRange(Logger::DisperseMsg* msg, int first, double last) {
#if LOG_FORMAT_MISMATCH == 2
  msg->append("\trange: [%d, %d]\n", first, last);
#else
  msg->append("\trange: [%d, %g]\n", first, last);
#endif
}

}  // namespace fieldbus
