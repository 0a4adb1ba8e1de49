#pragma once

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>

namespace fieldbus {

namespace fieldbusctl {

// Reads the daemon's answer to one call: Beast's response parser, whatever
// the transfer coding, with its body in a string.
using AnswerParser = boost::beast::http::response_parser<boost::beast::http::string_body>;

constexpr std::size_t kMaxAnswerHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxAnswerBodyBytes = 4 * 1024 * 1024;
// The most bytes of an answer held before the parser takes them. The parser
// bounds the head by its header limit, but not a chunk's size line or the
// trailer, which it keeps asking more bytes for; the reader's buffer, capped
// at this, bounds them.
constexpr std::size_t kMaxAnswerPendingBytes = kMaxAnswerHeaderBytes;

// Caps a fresh parser before its first byte: at most kMaxAnswerHeaderBytes of
// status line and headers and kMaxAnswerBodyBytes of body, whether the body
// is counted by Content-Length, chunked or runs to the end of the stream.
inline void capAnswer(AnswerParser& parser) {
  parser.header_limit(kMaxAnswerHeaderBytes);
  parser.body_limit(kMaxAnswerBodyBytes);
}

}  // namespace fieldbusctl

}  // namespace fieldbus
