/*
 * Parses one HTTP/1.x response fed in pieces. feed first collects the head up to its blank line.
 * parseHead then reads the status line and headers and chooses between a Content-Length body and
 * one that runs to the end of the stream, and feed appends body bytes. finish settles the end of
 * the stream. Every failure goes through fail, which stores the message and leaves the parser in
 * kError, so later feeds take nothing.
 */
#include "tools/fieldbusctl/HttpResponse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace fieldbusctl {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Printable text for an error message: at most 60 bytes, control bytes as '?'.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 60)) {
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  return out;
}

}  // namespace

HttpResponseParser::State HttpResponseParser::fail(std::string text) {
  error_ = std::move(text);
  state_ = State::kError;
  return state_;
}

HttpResponseParser::State HttpResponseParser::feed(std::string_view bytes, std::size_t* used) {
  std::size_t taken = 0;
  if (state_ == State::kNeedMore && !in_body_) {
    // Only the bytes up to the end of the head belong to it; look for the end
    // across the boundary between earlier and new bytes.
    const std::size_t before = head_.size();
    const std::size_t room = kMaxHeaderBytes - before;
    head_.append(bytes.substr(0, room));
    // Backs up three bytes so that a CRLFCRLF split across two feeds is still found: with 10 bytes
    // held and new bytes "\n\r\n", the search starts at 7 and finds the end at 9.
    const std::size_t search_from = before >= kHeadEnd.size() - 1 ? before - (kHeadEnd.size() - 1) : 0;
    const std::size_t end = head_.find(kHeadEnd, search_from);
    if (end == std::string::npos) {
      taken = std::min(bytes.size(), room);
      // A head buffer that is full with no blank line in it cannot end within the limit.
      if (head_.size() >= kMaxHeaderBytes) fail("response headers longer than 16 KiB");
    } else {
      // Only the new bytes up to the end of the head count as taken: with before=10 and end=9,
      // that is 13-10=3. head_ drops any body bytes appended past that point.
      taken = end + kHeadEnd.size() - before;
      head_.resize(end + kHeadEnd.size());
      in_body_ = true;
      parseHead();
      bytes.remove_prefix(taken);
    }
    // Without the end of the head, none of the new bytes is left for the body branch.
    if (!in_body_) bytes = {};
  }
  // Also runs in the same call that finished the head, unless parseHead already set kDone or
  // kError.
  if (state_ == State::kNeedMore && in_body_) {
    if (body_to_end_) {
      const std::size_t room = kMaxBodyBytes - body_.size();
      if (bytes.size() > room) {
        // Over the cap, only the bytes that still fitted count as used.
        taken += room;
        fail("response body longer than " + std::to_string(kMaxBodyBytes) + " bytes");
      } else {
        body_.append(bytes);
        taken += bytes.size();
      }
    } else {
      // Takes no bytes past the declared length: with length 5, 3 bytes held and 4 new bytes, part
      // is 2 and the parser is done.
      const std::size_t part = std::min(bytes.size(), content_length_ - body_.size());
      body_.append(bytes.substr(0, part));
      taken += part;
      if (body_.size() == content_length_) state_ = State::kDone;
    }
  }
  if (used != nullptr) *used = taken;
  return state_;
}

HttpResponseParser::State HttpResponseParser::finish() {
  if (state_ != State::kNeedMore) return state_;
  // Tells a silent close apart from a head that stopped partway.
  if (!in_body_)
    return fail(head_.empty() ? "connection closed without an answer" : "response headers cut short");
  if (body_to_end_) {
    state_ = State::kDone;
    return state_;
  }
  return fail("response body cut short: " + std::to_string(body_.size()) + " of " +
              std::to_string(content_length_) + " bytes");
}

HttpResponseParser::State HttpResponseParser::parseHead() {
  // Status line: HTTP/1.x SP 3DIGIT [SP reason] CRLF
  const std::string_view head(head_);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // Checks the fixed layout of "HTTP/1.1 200 OK": a digit at index 7, spaces at 8 and, when a
  // reason follows, at 12.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return fail("not an HTTP/1.x status line: \"" + shown(line) + "\"");
  }
  int status = 0;
  const auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  // Parses exactly the three digits at 9..11; a value below 100, such as "099", is refused.
  if (ec != std::errc() || end != line.data() + 12 || status < 100) {
    return fail("bad HTTP status in \"" + shown(line) + "\"");
  }
  status_ = status;
  reason_ = shown(line.size() > 13 ? line.substr(13) : std::string_view());

  bool have_length = false;
  std::size_t pos = line_end + 2;
  // head_ always ends in CRLFCRLF here, so each find succeeds and the empty field stops the loop.
  while (pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos);
    const std::string_view field = head.substr(pos, next - pos);
    pos = next + 2;
    if (field.empty()) break;  // the blank line that ends the head
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail("malformed header line \"" + shown(field) + "\"");
    }
    const std::string name = lower(field.substr(0, colon));
    const std::string_view value = trim(field.substr(colon + 1));
    if (name == "content-length") {
      std::size_t length = 0;
      const auto [vend, vec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (vec != std::errc() || vend != value.data() + value.size() || value.empty()) {
        return fail("bad Content-Length \"" + shown(value) + "\"");
      }
      // A repeated Content-Length is accepted only when it is equal to the first.
      if (have_length && length != content_length_) return fail("conflicting Content-Length headers");
      if (length > kMaxBodyBytes) {
        return fail("response body of " + std::to_string(length) + " bytes is over the limit of " +
                    std::to_string(kMaxBodyBytes));
      }
      have_length = true;
      content_length_ = length;
    } else if (name == "transfer-encoding" && lower(value) != "identity") {
      return fail("unsupported Transfer-Encoding \"" + shown(value) + "\"");
    }
  }
  // Without Content-Length, the body runs to the end of the stream; a length of 0 completes the
  // response at once.
  body_to_end_ = !have_length;
  if (have_length && content_length_ == 0) state_ = State::kDone;
  return state_;
}

}  // namespace fieldbusctl
