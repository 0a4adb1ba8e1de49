#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace VANTIR {

// The protocol library's only failure channel. what() reads the code's text,
// ": ", then the addition given at construction.
class VantirException : virtual public std::runtime_error {
 public:
  enum class Code : int32_t {
    SUCCESS = 0,
    SOCKET_OPT_CANCEL = 1,
    SOCKET_CONNECT_FAIL = 2,
    SOCKET_FAIL = 3,
    RAVIX_UNKNOW_VARIABLE_TYPE = 4,
    RAVIX_RECIPE_PARSER_FAIL = 5,
    ILLEGAL_PARAM = 6,
    DASHBOARD_NOT_EXPECT_RECIVE = 7,
    FILE_OPEN_FAIL = 8,
  };

  VantirException() = delete;
  explicit VantirException(Code code, const std::string& addition);
  // The message is the code's text alone.
  explicit VantirException(Code code);
  VantirException(const VantirException&) = default;
  ~VantirException() override;

  // True when this exception carries `code`.
  bool operator==(Code code) const { return exception_code_ == code; }
  // True for every code but SUCCESS.
  explicit operator bool() const { return exception_code_ != Code::SUCCESS; }

  // The fixed text of a code; "unknow code" for any value without one.
  static std::string exceptionCodeToString(Code ec);

  Code exception_code_;
  // True when the failure left the connection usable and its byte stream in
  // step: the controller's answer arrived whole but was refused (a set-up
  // answer that does not fit the recipe), or nothing was sent (a payload too
  // large for a frame, no recipe). False for every failure of the socket or
  // of a frame, after which only a new connection helps. Set by the client.
  bool link_intact_ = false;
};

}  // namespace VANTIR
