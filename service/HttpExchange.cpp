#include "service/HttpExchange.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <climits>
#include <utility>

#include "service/WebPage.h"

namespace fieldbus {

namespace http_exchange {

namespace http = boost::beast::http;

namespace {

struct Status {
  int code;
  const char* reason;
  const char* text;  // the fixed body of a refusal
};

constexpr Status kStatuses[] = {
    {200, "OK", ""},
    {400, "Bad Request", "bad request\n"},
    {403, "Forbidden", "forbidden\n"},
    {404, "Not Found", "not found\n"},
    {405, "Method Not Allowed", "method not allowed\n"},
    {408, "Request Timeout", "request timeout\n"},
    {413, "Payload Too Large", "request body too large\n"},
    {415, "Unsupported Media Type", "unsupported media type\n"},
    {421, "Misdirected Request", "misdirected request\n"},
    {431, "Request Header Fields Too Large", "request header fields too large\n"},
    {503, "Service Unavailable", "service unavailable\n"},
    {505, "HTTP Version Not Supported", "HTTP version not supported\n"},
};

const Status& statusOf(int code) {
  for (const Status& s : kStatuses) {
    if (s.code == code) return s;
  }
  return kStatuses[1];
}

// The status line and the header lines every answer carries; `extra` holds
// further complete header lines.
void appendHead(std::string* out, int code, std::string_view content_type, std::size_t length,
                std::string_view connection, std::string_view extra = {}) {
  const Status& status = statusOf(code);
  out->append("HTTP/1.1 ");
  out->append(std::to_string(status.code));
  out->push_back(' ');
  out->append(status.reason);
  out->append("\r\nContent-Type: ");
  out->append(content_type);
  out->append("\r\nContent-Length: ");
  out->append(std::to_string(length));
  out->append("\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache\r\n");
  if (!connection.empty()) {
    out->append("Connection: ");
    out->append(connection);
    out->append("\r\n");
  }
  out->append(extra);
  out->append("\r\n");
}

std::string_view sv(boost::beast::string_view text) { return std::string_view(text.data(), text.size()); }

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An absolute-form target "http://authority/path?query" (the scheme in any
// case): true with its authority and the rest, "/" when the path is empty.
bool splitAbsolute(std::string_view target, std::string_view* authority, std::string_view* rest) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(target[i])) != kScheme[i]) return false;
  }
  target.remove_prefix(kScheme.size());
  const std::size_t end = std::min(target.find('/'), target.find('?'));
  *authority = target.substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
  return true;
}

// The path of a target in origin form or absolute form, without the query.
std::string_view pathOf(std::string_view target) {
  std::string_view authority;
  std::string_view rest;
  if (splitAbsolute(target, &authority, &rest)) target = rest.front() == '?' ? std::string_view("/") : rest;
  return target.substr(0, target.find('?'));
}

// The authority a request was sent to: an absolute-form target's, which
// replaces the Host field, or the Host field's; empty when there is none.
std::string_view requestAuthority(const http::request_header<>& header) {
  std::string_view authority;
  std::string_view rest;
  if (splitAbsolute(sv(header.target()), &authority, &rest)) return authority;
  const auto host_field = header.find(http::field::host);
  return host_field == header.end() ? std::string_view() : trim(sv(host_field->value()));
}

// An authority "host[:port]" or "[v6]:port" split into its lower-case host and
// its port text (empty when absent). False when it is malformed.
bool splitAuthority(std::string_view authority, std::string* host, std::string_view* port) {
  if (authority.empty()) return false;
  std::string_view rest;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    *host = lower(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    *host = lower(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host->empty()) return false;
  if (rest.empty()) {
    *port = {};
    return true;
  }
  if (rest.front() != ':') return false;
  *port = rest.substr(1);
  return std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> systemHostNames() {
  std::vector<std::string> names;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') {
    names.push_back(lower(name));
    const std::string_view full(name);
    const auto dot = full.find('.');
    if (dot != std::string_view::npos && dot > 0) names.push_back(lower(full.substr(0, dot)));
  }
  return names;
}

// The request is a browser's from another origin: its Origin names another
// scheme-host-port than the Host it was sent to. A request without Origin is
// not a browser's cross-origin request.
bool foreignOrigin(const http::request_header<>& header) {
  const auto origin_field = header.find(http::field::origin);
  if (origin_field == header.end()) return false;
  if (header.count(http::field::origin) != 1) return true;
  const std::string_view origin = trim(sv(origin_field->value()));
  std::string_view scheme_default;
  std::string_view authority;
  if (origin.substr(0, 7) == "http://") {
    scheme_default = "80";
    authority = origin.substr(7);
  } else if (origin.substr(0, 8) == "https://") {
    scheme_default = "443";
    authority = origin.substr(8);
  } else {
    return true;  // "null" and every other scheme
  }
  std::string origin_host;
  std::string host;
  std::string_view origin_port;
  std::string_view host_port;
  if (!splitAuthority(authority, &origin_host, &origin_port) ||
      !splitAuthority(requestAuthority(header), &host, &host_port)) {
    return true;
  }
  if (origin_port.empty()) origin_port = scheme_default;
  if (host_port.empty()) host_port = scheme_default;
  return origin_host != host || origin_port != host_port;
}

bool xmlContentType(const http::request_header<>& header) {
  // Exactly one: of two, a client and a proxy might each read another.
  if (header.count(http::field::content_type) != 1) return false;
  const auto field = header.find(http::field::content_type);
  const std::string_view value = sv(field->value());
  const std::string_view media = trim(value.substr(0, value.find(';')));
  return equalsIgnoringCase(media, "text/xml") || equalsIgnoringCase(media, "application/xml");
}

// A request body in an encoding other than identity (gzip, deflate, ...) is
// not read: the XML reader would see compressed bytes and answer "not
// well-formed", which hides the cause from the client's user.
bool encodedBody(const http::request_header<>& header) {
  const auto fields = header.equal_range(http::field::content_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view rest = sv(field->value());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = trim(rest.substr(0, comma));
      if (!coding.empty() && !equalsIgnoringCase(coding, "identity")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::string errorAnswer(int status, bool close) {
  const Status& s = statusOf(status);
  const std::size_t length = std::char_traits<char>::length(s.text);
  std::string out;
  appendHead(&out, s.code, "text/plain; charset=utf-8", length, close ? "close" : "");
  out.append(s.text, length);
  return out;
}

Router::Router(RpcHandler rpc)
    : Router(PeerRpcHandler(
          [rpc = std::move(rpc)](std::string_view body, bool writes_allowed, std::size_t max_bytes,
                                 const Peer&) { return rpc(body, writes_allowed, max_bytes); })) {}

Router::Router(PeerRpcHandler rpc)
    : Router(
          ChangingRpcHandler([rpc = std::move(rpc)](std::string_view body, bool writes_allowed,
                                                    std::size_t max_bytes, const Peer& peer, bool* changed) {
            // Nothing tells what such a handler did: any call may have changed
            // something.
            *changed = true;
            return rpc(body, writes_allowed, max_bytes, peer);
          })) {}

Router::Router(ChangingRpcHandler rpc) : rpc_(std::move(rpc)), own_names_(systemHostNames()) {}

void Router::addGetRoute(std::string path, std::string content_type, std::function<std::string()> body) {
  routes_.erase(
      std::remove_if(routes_.begin(), routes_.end(), [&](const GetRoute& r) { return r.path == path; }),
      routes_.end());
  routes_.push_back(GetRoute{std::move(path), std::move(content_type), std::move(body)});
}

void Router::setAllowedHosts(std::vector<std::string> hosts) {
  allowed_hosts_.clear();
  for (const std::string& host : hosts) allowed_hosts_.push_back(lower(host));
}

void Router::setOwnHostNames(std::vector<std::string> names) {
  own_names_.clear();
  for (const std::string& name : names) own_names_.push_back(lower(name));
}

const Router::GetRoute* Router::findRoute(std::string_view path) const {
  for (const GetRoute& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool Router::trustedHost(std::string_view host_text) const {
  std::string host = lower(host_text);
  if (host == "localhost") return true;
  std::string_view literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(literal), ec);
  if (!ec) return true;
  return std::find(own_names_.begin(), own_names_.end(), host) != own_names_.end() ||
         std::find(allowed_hosts_.begin(), allowed_hosts_.end(), host) != allowed_hosts_.end();
}

std::optional<std::string> Router::screen(const http::request_header<>& header) const {
  if (header.version() != 10 && header.version() != 11) return errorAnswer(505, true);
  // Bodies are framed by Content-Length alone: a Transfer-Encoding is
  // refused rather than leave two framings to disagree.
  if (header.find(http::field::transfer_encoding) != header.end()) return errorAnswer(400, true);
  // HTTP/1.1 asks for exactly one Host; HTTP/1.0 for at most one.
  const std::size_t hosts = header.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() == 11)) return errorAnswer(400, true);
  std::string_view authority;
  std::string_view rest;
  if (splitAbsolute(sv(header.target()), &authority, &rest)) {
    // Served like its path when it names this server under a name it
    // answers to; this server is no proxy for any other.
    std::string host;
    std::string_view port;
    if (!splitAuthority(authority, &host, &port) || !trustedHost(host)) return errorAnswer(421, true);
  }
  const std::string_view path = pathOf(sv(header.target()));
  const bool page = WebPage::find(path) != nullptr || findRoute(path) != nullptr;
  if (path == kRpcPath) {
    if (header.method() != http::verb::post) {
      std::string out;
      const Status& s = statusOf(405);
      appendHead(&out, 405, "text/plain; charset=utf-8", std::char_traits<char>::length(s.text), "close",
                 "Allow: POST\r\n");
      out.append(s.text);
      return out;
    }
    if (!xmlContentType(header)) return errorAnswer(415, true);
    if (encodedBody(header)) {
      static constexpr std::string_view kText =
          "request bodies are taken without a Content-Encoding: send the XML uncompressed\n";
      std::string out;
      appendHead(&out, 415, "text/plain; charset=utf-8", kText.size(), "close",
                 "Accept-Encoding: identity\r\n");
      out.append(kText);
      return out;
    }
  } else if (page) {
    if (header.method() != http::verb::get && header.method() != http::verb::head) {
      std::string out;
      const Status& s = statusOf(405);
      appendHead(&out, 405, "text/plain; charset=utf-8", std::char_traits<char>::length(s.text), "close",
                 "Allow: GET, HEAD\r\n");
      out.append(s.text);
      return out;
    }
  } else {
    return errorAnswer(404, true);
  }
  if (foreignOrigin(header)) return errorAnswer(403, true);
  return std::nullopt;
}

std::string Router::answer(const http::request<http::string_body>& request, bool keep_alive,
                           std::size_t max_bytes) const {
  return answer(request, keep_alive, max_bytes, Peer{});
}

std::string Router::answer(const http::request<http::string_body>& request, bool keep_alive,
                           std::size_t max_bytes, const Peer& peer, Note* note) const {
  Note ignored;
  if (note == nullptr) note = &ignored;
  const std::string_view connection = !keep_alive ? "close" : (request.version() == 10 ? "keep-alive" : "");
  const std::string_view path = pathOf(sv(request.target()));
  std::string out;
  if (path == kRpcPath) {
    // A browser may change the image only under a name that cannot be
    // rebound to this machine by someone else's DNS.
    bool writes_allowed = true;
    if (request.find(http::field::origin) != request.end()) {
      std::string host;
      std::string_view port;
      writes_allowed = splitAuthority(requestAuthority(request.base()), &host, &port) && trustedHost(host);
    }
    bool rpc_changed = false;
    const std::optional<std::string> body =
        rpc_(request.body(), writes_allowed, max_bytes, peer, &rpc_changed);
    if (rpc_changed) note->changed = true;
    if (!body) return errorAnswer(403, !keep_alive);
    out.reserve(body->size() + 200);
    appendHead(&out, 200, "text/xml; charset=utf-8", body->size(), connection);
    out.append(*body);
    return out;
  }
  const bool head = request.method() == http::verb::head;
  if (const WebPage::Asset* asset = peer.read_only ? WebPage::findReadOnly(path) : WebPage::find(path)) {
    if (!head && asset->data.size() > max_bytes) {
      note->no_room = true;
      return errorAnswer(503, !keep_alive);
    }
    out.reserve(asset->data.size() + 600);
    appendHead(&out, 200, asset->content_type, asset->data.size(), connection, WebPage::kSecurityHeaders);
    if (!head) out.append(asset->data);
    return out;
  }
  if (const GetRoute* route = findRoute(path)) {
    std::string body;
    try {
      body = route->body();
    } catch (...) {
      return errorAnswer(503, !keep_alive);
    }
    if (!head && body.size() > max_bytes) {
      note->no_room = true;
      return errorAnswer(503, !keep_alive);
    }
    appendHead(&out, 200, route->content_type, body.size(), connection);
    if (!head) out.append(body);
    return out;
  }
  return errorAnswer(404, !keep_alive);  // screen() lets no such request through
}

void Connection::refuse(int status, std::string* out) {
  out->append(errorAnswer(status, true));
  closing_ = true;
  parser_.reset();
  header_held_ = 0;
  input_.clear();
  // An empty string of the same capacity would still hold the memory.
  std::string().swap(input_);
  pos_ = 0;
}

void Connection::compact() {
  if (pos_ == 0) return;
  input_.erase(0, pos_);
  pos_ = 0;
  // An idle connection keeps no buffer beyond a small request's.
  if (input_.empty() && input_.capacity() > 1024) std::string().swap(input_);
}

void Connection::process(std::string* out, std::size_t room, std::chrono::steady_clock::time_point until) {
  const std::size_t start = out->size();
  const auto room_left = [&] {
    const std::size_t used = out->size() - start;
    return used < room ? room - used : 0;
  };
  unsigned answered = 0;
  while (!closing_ && out->size() < kOutputShareBytes && answered < kMaxRequestsPerTurn &&
         pos_ < input_.size()) {
    if (!parser_) {
      // Empty lines before a request line are tolerated, as HTTP asks, but
      // are no activity: they renew no deadline.
      if (input_[pos_] == '\r' || input_[pos_] == '\n') {
        ++pos_;
        continue;
      }
      parser_.emplace();
      parser_->header_limit(kMaxHeaderBytes);
      parser_->body_limit(kMaxBodyBytes);
      parser_->eager(true);
      screened_ = false;
      header_held_ = 0;
      ++begun_;
    }
    boost::system::error_code ec;
    const std::size_t used =
        parser_->put(boost::asio::buffer(input_.data() + pos_, input_.size() - pos_), ec);
    pos_ += used;
    request_bytes_ += used;
    if (ec == http::error::need_more) {
      if (used == 0) break;
      continue;
    }
    if (ec == http::error::header_limit) {
      refuse(431, out);
      break;
    }
    if (ec == http::error::body_limit) {
      refuse(413, out);
      break;
    }
    if (ec) {
      refuse(400, out);
      break;
    }
    if (!screened_ && parser_->is_header_done()) {
      screened_ = true;
      const http::request_header<>& header = parser_->get().base();
      // The parser takes a header whole: its fields are all here now.
      std::size_t fields = 0;
      std::size_t field_bytes = header.target().size() + header.method_string().size();
      for (const auto& field : header) {
        ++fields;
        field_bytes += kFieldBytes + field.name_string().size() + field.value().size();
      }
      if (fields > kMaxHeaderFields) {
        refuse(431, out);
        break;
      }
      header_held_ = field_bytes;
      if (std::optional<std::string> refusal = router_.screen(header)) {
        out->append(*refusal);
        closing_ = true;
        parser_.reset();
        header_held_ = 0;
        break;
      }
      const auto length = parser_->content_length();
      if (length && *length + kAnswerHeadBytes > room_left()) {
        ++refused_for_room_;
        refuse(503, out);  // its body could not be held
        break;
      }
      if (!parser_->is_done() && header.version() == 11) {
        const auto expect = header.find(http::field::expect);
        if (expect != header.end() && equalsIgnoringCase(trim(sv(expect->value())), "100-continue")) {
          out->append("HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
    }
    if (parser_->is_done()) {
      const http::request<http::string_body> request = parser_->release();
      parser_.reset();
      header_held_ = 0;
      const bool keep_alive = request.keep_alive();
      const std::size_t left = room_left();
      Router::Note note;
      out->append(router_.answer(request, keep_alive, left > kAnswerHeadBytes ? left - kAnswerHeadBytes : 0,
                                 peer_, &note));
      if (note.changed) ++changes_answered_;
      if (note.no_room) ++refused_for_room_;
      ++answered;
      if (!keep_alive) closing_ = true;
      // Some answers take milliseconds to make: the rest wait for the
      // connection's next turn.
      if (until != std::chrono::steady_clock::time_point::max() &&
          std::chrono::steady_clock::now() >= until) {
        break;
      }
    } else if (used == 0) {
      break;
    }
  }
  compact();
}

void Connection::receiveEnd(std::string* out, std::size_t room) {
  // Everything still held was sent before the end; it is at most one read's
  // worth beyond one request, so its answers are bounded too.
  const std::size_t start = out->size();
  for (;;) {
    const std::size_t before = out->size();
    const std::size_t held = input_.size() - pos_;
    const std::size_t used = out->size() - start;
    process(out, used < room ? room - used : 0);
    if (closing_ || (out->size() == before && input_.size() - pos_ == held)) break;
  }
  if (!closing_ && midRequest()) {
    // The peer stopped sending in the middle of a request: a body shorter
    // than its Content-Length, or a cut header.
    refuse(400, out);
  }
  closing_ = true;
}

void Connection::expire(std::string* out) {
  if (!closing_ && midRequest()) out->append(errorAnswer(408, true));
  closing_ = true;
  parser_.reset();
  header_held_ = 0;
}

std::size_t Connection::heldBytes() const {
  return input_.capacity() + header_held_ + (parser_ ? parser_->get().body().capacity() : 0);
}

}  // namespace http_exchange

}  // namespace fieldbus
