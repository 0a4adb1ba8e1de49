/*
 * Builds each exception's message from its code's fixed text, adding ": " and the caller's
 * addition when one is given. Each code is mapped to that text in one place.
 */
#include "VantirException.h"

namespace VANTIR {

// For example, SOCKET_FAIL with "not connected" reads "socket disconnected: not connected"; an
// empty addition still leaves the trailing ": ".
VantirException::VantirException(Code code, const std::string& addition)
    : std::runtime_error(exceptionCodeToString(code) + ": " + addition), exception_code_(code) {}

VantirException::VantirException(Code code)
    : std::runtime_error(exceptionCodeToString(code)), exception_code_(code) {}

VantirException::~VantirException() = default;

// Any value cast into Code without a case here falls to the default text as well.
std::string VantirException::exceptionCodeToString(Code ec) {
  switch (ec) {
    case Code::SUCCESS:
      return "success";
    case Code::SOCKET_OPT_CANCEL:
      return "socket option cancel";
    case Code::SOCKET_CONNECT_FAIL:
      return "socket connect fail";
    case Code::SOCKET_FAIL:
      return "socket disconnected";
    case Code::RAVIX_UNKNOW_VARIABLE_TYPE:
      return "ravix unknow variable type";
    case Code::RAVIX_RECIPE_PARSER_FAIL:
      return "ravix recipe parser fail";
    case Code::ILLEGAL_PARAM:
      return "parametric is illegal";
    case Code::DASHBOARD_NOT_EXPECT_RECIVE:
      return "dashboard not expect recive";
    default:  // FILE_OPEN_FAIL has no text of its own
      return "unknow code";
  }
}

}  // namespace VANTIR
