#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/AddressList.h"

namespace fieldbus {

// The HTTP/1.1 side of the XML-RPC service without sockets: reading requests
// from the bytes of one connection, the rules every request must pass, the
// routes, and the answers as bytes. HttpServer moves the bytes; tests and the
// fuzz target feed them directly.
namespace http_exchange {

// Largest request body taken; a larger declared one is refused with 413
// before any of it is read. The largest real call, a 64-call multicall with
// 256-byte owners, is about 40 KB.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Largest request line plus header section; more is refused with 431.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
// Most header fields a request may carry; more are refused with 431. Each
// parsed field is a separate allocation of its own, about kFieldBytes beside
// its text: 8 KB of tiny fields would otherwise hold ten times that.
constexpr std::size_t kMaxHeaderFields = 100;
// Memory a parsed header field holds beside its name and value, roughly.
constexpr std::size_t kFieldBytes = 96;
// A connection's share of answers waiting to be sent: pipelined requests are
// answered until the answers waiting reach it (one answer may pass it), and
// no further request is read until they are sent.
constexpr std::size_t kOutputShareBytes = 16 * 1024;
// Requests answered at most by one process() call, however small: bounds the
// time one connection holds the server's thread.
constexpr unsigned kMaxRequestsPerTurn = 8;
// Room kept in an answer's budget for its status line and header fields.
constexpr std::size_t kAnswerHeadBytes = 1024;

constexpr const char* kRpcPath = "/RPC2";

// Answers the body of a POST /RPC2 with an XML-RPC response body. With
// `writes_allowed` false, a call that would change the register image is not
// run and the handler answers nothing (the request is refused with 403). The
// body answered must stay within `max_bytes` (a short fault may pass it): the
// memory the server can still hold for it.
using RpcHandler = std::function<std::optional<std::string>(std::string_view body, bool writes_allowed,
                                                            std::size_t max_bytes)>;

// Who sent a request: the connection's source address and the listener that
// accepted it.
struct Peer {
  net::Address address{};
  // False for requests that came through no socket (tests, the fuzz
  // target): the address is then unknown and matches no allow-list.
  bool known = false;
  // Accepted on the read-only listener: nothing that changes anything is
  // served, and the page says so.
  bool read_only = false;
};

// As RpcHandler, also told who sent the request.
using PeerRpcHandler = std::function<std::optional<std::string>(std::string_view body, bool writes_allowed,
                                                                std::size_t max_bytes, const Peer& peer)>;
// As PeerRpcHandler; sets `*changed` when the request may have changed
// something, so that its answer is never dropped once made.
using ChangingRpcHandler = std::function<std::optional<std::string>(
    std::string_view body, bool writes_allowed, std::size_t max_bytes, const Peer& peer, bool* changed)>;

// The routes and the rules for browsers. Configured before serving; then only
// read, so one router serves every connection.
class Router {
 public:
  explicit Router(RpcHandler rpc);
  explicit Router(PeerRpcHandler rpc);
  explicit Router(ChangingRpcHandler rpc);

  // Serves `body()` at `path` for GET and HEAD (405 for other methods) as
  // `content_type`. Replaces an earlier route of the same path.
  void addGetRoute(std::string path, std::string content_type, std::function<std::string()> body);
  // Host names (besides IP literals, "localhost" and the machine's own names)
  // under which a browser may change the register image. Case-insensitive.
  void setAllowedHosts(std::vector<std::string> hosts);
  // The machine's own host names; read from the system when constructed.
  void setOwnHostNames(std::vector<std::string> names);

  // Bytes of the answer to a request refused from its header alone (before
  // its body is read), or nothing when the header passes. The connection is
  // closed after such an answer.
  std::optional<std::string> screen(const boost::beast::http::request_header<>& header) const;
  // Bytes of the answer to a whole request that passed screen(), within
  // about `max_bytes` (503 for a file or route body that would pass it).
  std::string answer(const boost::beast::http::request<boost::beast::http::string_body>& request,
                     bool keep_alive, std::size_t max_bytes = SIZE_MAX) const;
  // As above for a request from `peer`: the XML-RPC handler learns who asked,
  // and the read-only listener serves the page in its read-only form.
  // What `note` (when given) learns of the answer: the request may have
  // changed something (see ChangingRpcHandler), or it was refused for want
  // of room (503).
  struct Note {
    bool changed = false;
    bool no_room = false;
  };
  std::string answer(const boost::beast::http::request<boost::beast::http::string_body>& request,
                     bool keep_alive, std::size_t max_bytes, const Peer& peer, Note* note = nullptr) const;

  // True when `host` (a Host header's host, without port) is an IP literal,
  // "localhost", one of the machine's names or an allowed name.
  bool trustedHost(std::string_view host) const;

 private:
  struct GetRoute {
    std::string path;
    std::string content_type;
    std::function<std::string()> body;
  };
  const GetRoute* findRoute(std::string_view path) const;

  ChangingRpcHandler rpc_;
  std::vector<GetRoute> routes_;
  std::vector<std::string> allowed_hosts_;  // lower case
  std::vector<std::string> own_names_;      // lower case
};

// A whole answer with a fixed short text/plain body. `close` adds
// "Connection: close". For refusals; the text never repeats the request.
std::string errorAnswer(int status, bool close);

// Reads the requests of one connection in order and answers each exactly
// once. Bytes go in through receive(); answers come out appended to a string.
// After a refusal of the framing, a body that was not read or the end of the
// peer's sending, closing() is true: the connection ends once the answers
// are sent.
class Connection {
 public:
  explicit Connection(const Router& router) : router_(router) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Who is at the other end; before the first receive(). Unknown until set.
  void setPeer(const Peer& peer) { peer_ = peer; }

  // Takes bytes received on the connection.
  void receive(const char* data, std::size_t size) { input_.append(data, size); }
  // Reads and answers the requests whose bytes are all here, appending the
  // answers to `out`, until `out` holds kOutputShareBytes or more,
  // kMaxRequestsPerTurn requests are answered or, after an answer, the
  // steady clock has reached `until` (one request is always answered, so a
  // turn bounded by time still makes progress). The answers appended take
  // about `room` bytes at most: a larger one is refused (a fault, 503). A
  // request whose declared body would not fit `room` is refused 503 before
  // its body is read; one that passes every check from its header and asks
  // for it is sent "100 Continue". Call it again after sending `out` until
  // it appends nothing; then more bytes are needed.
  void process(std::string* out, std::size_t room = SIZE_MAX,
               std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // The peer has finished sending: answers what remains (an incomplete
  // request with 400) and closes.
  // Its answers take about `room` bytes at most, as in process().
  void receiveEnd(std::string* out, std::size_t room = SIZE_MAX);
  // Drops the request in progress and answers `status` (a refusal for
  // want of resources, say), then closes.
  void refuseNow(int status, std::string* out) { refuse(status, out); }
  // The deadline of the request in progress passed: 408 and close.
  void expire(std::string* out);

  bool closing() const { return closing_; }
  // Bytes of a request not yet answered are held.
  bool midRequest() const { return parser_.has_value() || pos_ < input_.size(); }
  // Bytes received are not handled yet: process() has something to do.
  bool hasInput() const { return pos_ < input_.size(); }
  // Requests begun since construction; grows by one each time the first
  // byte of a request is read.
  uint64_t requestsBegun() const { return begun_; }
  // Memory held for the request in progress, roughly: the bytes received
  // and not yet handled, the parsed header fields and the body so far.
  std::size_t heldBytes() const;
  // Bytes of a request taken since construction, empty lines between
  // requests left out: what counts as the peer's activity.
  uint64_t requestBytes() const { return request_bytes_; }
  // Answers made since construction to requests that may have changed
  // something: an answer holding one must reach the peer.
  uint64_t changesAnswered() const { return changes_answered_; }
  // Requests refused 503 since construction because their body or their
  // answer would not fit the room given.
  uint64_t refusedForRoom() const { return refused_for_room_; }

 private:
  void refuse(int status, std::string* out);
  void compact();

  const Router& router_;
  Peer peer_;
  std::string input_;
  std::size_t pos_ = 0;  // input_ before pos_ is consumed
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool screened_ = false;
  bool closing_ = false;
  std::size_t header_held_ = 0;  // the parsed header of the request in progress
  uint64_t begun_ = 0;
  uint64_t request_bytes_ = 0;
  uint64_t changes_answered_ = 0;
  uint64_t refused_for_room_ = 0;
};

}  // namespace http_exchange

}  // namespace fieldbus
