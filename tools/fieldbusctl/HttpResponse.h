#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fieldbusctl {

// Reads one HTTP/1.x response from bytes as they arrive, without touching a
// socket: the status line, the headers (at most kMaxHeaderBytes) and a body of
// Content-Length bytes or, without that header, up to the end of the stream
// (at most kMaxBodyBytes either way). Bytes after the body are not read.
// Chunked transfer coding is refused: the daemon's server does not use it.
class HttpResponseParser {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

  enum class State { kNeedMore, kDone, kError };

  // Takes the next bytes; returns kDone once the whole response is there,
  // kError (see error()) for a malformed or oversized response. Bytes fed
  // after kDone or kError are ignored. `*used` (when given) is how many of
  // `bytes` belong to the response.
  State feed(std::string_view bytes, std::size_t* used = nullptr);
  // The stream ended: completes a body that runs to the end of the stream,
  // otherwise the response is cut short (kError).
  State finish();

  State state() const { return state_; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const std::string& body() const { return body_; }
  const std::string& error() const { return error_; }

 private:
  State fail(std::string text);
  State parseHead();

  State state_ = State::kNeedMore;
  bool in_body_ = false;
  bool body_to_end_ = false;
  std::size_t content_length_ = 0;
  std::string head_;
  std::string body_;
  int status_ = 0;
  std::string reason_;
  std::string error_;
};

}  // namespace fieldbusctl
