// The HTTP side without sockets: connection slots, request reading however
// the bytes are split, and the host names allowed to browsers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ConnectionSlots.h"
#include "service/HttpExchange.h"
#include "service/WebPage.h"

namespace fieldbus {

namespace {

TEST(ConnectionSlotsTest, TheLongestIdleConnectionGivesWay) {
  ConnectionSlots slots(3);
  std::vector<int> closed;
  std::vector<ConnectionSlots::Slot> taken(4);
  auto closer = [&](int id) {
    return [&, id] {
      closed.push_back(id);
      slots.release(taken[id]);
    };
  };
  for (int id = 0; id < 3; ++id) taken[id] = slots.take(closer(id));
  slots.touch(taken[0]);  // 1 is now the longest idle
  taken[3] = slots.take(closer(3));
  EXPECT_EQ(std::vector<int>{1}, closed);
  EXPECT_EQ(3u, slots.size());
  slots.release(taken[2]);
  EXPECT_EQ(2u, slots.size());
  EXPECT_EQ(1u, slots.evictions());
}

// Answers a call with its method name when writes are allowed, refuses
// writes otherwise.
std::optional<std::string> echo(std::string_view body, bool writes_allowed, std::size_t) {
  if (!writes_allowed && body.find("set") != std::string_view::npos) return std::nullopt;
  return std::string(body);
}

std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:9602\r\nContent-Type: text/xml\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Feeds `bytes` in pieces of `piece` bytes and returns the status codes of
// all answers.
std::vector<int> statuses(const http_exchange::Router& router, const std::string& bytes, std::size_t piece) {
  http_exchange::Connection connection(router);
  std::string out;
  for (std::size_t at = 0; at < bytes.size() && !connection.closing(); at += piece) {
    connection.receive(bytes.data() + at, std::min(piece, bytes.size() - at));
    for (std::size_t before = ~std::size_t{0}; before != out.size();) {
      before = out.size();
      connection.process(&out);
    }
  }
  connection.receiveEnd(&out);
  std::vector<int> codes;
  for (std::size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    codes.push_back(std::stoi(out.substr(at + 9, 3)));
  }
  return codes;
}

TEST(HttpConnectionTest, PipelinedRequestsAreAnsweredInOrderHoweverTheBytesAreSplit) {
  const http_exchange::Router router(echo);
  const std::string bytes = post("<a/>") + "\r\n" + post("<b/>") +
                            "GET /app.css HTTP/1.1\r\nHost: x\r\n\r\n" +
                            post("<c/>", "Content-Type: text/plain\r\n") + post("<never/>");
  for (std::size_t piece : {1, 2, 7, 64, 100000}) {
    // The fourth carries two Content-Types, the second not XML: 415 and the
    // connection ends there.
    EXPECT_EQ((std::vector<int>{200, 200, 200, 415}), statuses(router, bytes, piece)) << piece;
  }
  EXPECT_EQ((std::vector<int>{400}), statuses(router, post("<a/>").substr(0, 80), 5));
}

// A call that bounds its time answers one request once the time has passed
// (always at least one, so that every call makes progress) and the rest in
// later calls; without a bound, up to kMaxRequestsPerTurn at once.
TEST(HttpConnectionTest, ATimeBoundAnswersOneRequestPerCallOnceItHasPassed) {
  const http_exchange::Router router(echo);
  std::string three;
  for (const char* body : {"<a/>", "<b/>", "<c/>"}) three += post(body);
  const struct {
    std::chrono::steady_clock::time_point until;
    std::vector<std::size_t> answers;  // after each call
  } cases[] = {
      {std::chrono::steady_clock::time_point::max(), {3, 3}},
      {std::chrono::steady_clock::time_point::min(), {1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    http_exchange::Connection connection(router);
    connection.receive(three.data(), three.size());
    std::string out;
    std::vector<std::size_t> answers;
    for (std::size_t call = 0; call < c.answers.size(); ++call) {
      connection.process(&out, SIZE_MAX, c.until);
      std::size_t n = 0;
      for (std::size_t at = out.find("HTTP/1.1 200"); at != std::string::npos;
           at = out.find("HTTP/1.1 200", at + 1)) {
        ++n;
      }
      answers.push_back(n);
    }
    EXPECT_EQ(c.answers, answers);
    EXPECT_LT(out.find("<a/>"), out.find("<b/>"));
    EXPECT_LT(out.find("<b/>"), out.find("<c/>"));
  }
}

// A compressed body is refused with 415 and a text saying why, rather than
// read as XML that is not well-formed; identity is no encoding.
TEST(HttpConnectionTest, EncodedBodiesAreUnsupportedMediaTypes) {
  const http_exchange::Router router(echo);
  const struct {
    const char* fields;
    int status;
  } cases[] = {
      {"Content-Encoding: gzip\r\n", 415},
      {"Content-Encoding: deflate\r\n", 415},
      {"Content-Encoding: identity, gzip\r\n", 415},
      {"Content-Encoding: identity\r\nContent-Encoding: br\r\n", 415},
      {"Content-Encoding: Identity\r\n", 200},
      {"Content-Encoding: \r\n", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::vector<int>{c.status}, statuses(router, post("<a/>", c.fields), 100000)) << c.fields;
  }
  http_exchange::Connection connection(router);
  const std::string request = post("<a/>", "Content-Encoding: gzip\r\n");
  connection.receive(request.data(), request.size());
  std::string out;
  connection.process(&out);
  EXPECT_NE(out.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nrequest bodies are taken without a Content-Encoding"), std::string::npos)
      << out;
  EXPECT_TRUE(connection.closing());
}

TEST(HttpConnectionTest, BrowsersWriteOnlyUnderTrustedHostNames) {
  http_exchange::Router router(echo);
  router.setOwnHostNames({"cell-7"});
  const auto browser_write = [&](const std::string& host) {
    const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nContent-Type: text/xml\r\nContent-Length: 7\r\n\r\n<set/>\n";
    return statuses(router, request, request.size());
  };
  for (const char* trusted : {"127.0.0.1:9602", "[::1]:9602", "localhost:9602", "CELL-7:9602", "10.0.0.5"}) {
    EXPECT_EQ(std::vector<int>{200}, browser_write(trusted)) << trusted;
  }
  EXPECT_EQ(std::vector<int>{403}, browser_write("robot.example:9602"));
  router.setAllowedHosts({"Robot.Example"});
  EXPECT_EQ(std::vector<int>{200}, browser_write("robot.example:9602"));
}

// `count` header fields of three bytes each.
std::string tinyFields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) fields += "a:b\r\n";
  return fields;
}

// What a connection holds counts the parsed header fields, each a separate
// allocation, while the request waits for its body; nothing once answered.
TEST(HttpConnectionTest, HeldBytesCountTheParsedHeaderFields) {
  const http_exchange::Router router(echo);
  http_exchange::Connection connection(router);
  const std::string head = "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\n" + tinyFields(97) +
                           "Content-Length: 4\r\n\r\n";
  connection.receive(head.data(), head.size());
  std::string out;
  connection.process(&out);
  EXPECT_EQ("", out);
  EXPECT_GE(connection.heldBytes(), 100 * http_exchange::kFieldBytes);
  connection.receive("<a/>", 4);
  connection.process(&out);
  EXPECT_EQ(0u, out.rfind("HTTP/1.1 200", 0));
  EXPECT_LT(connection.heldBytes(), 100 * http_exchange::kFieldBytes);
}

}  // namespace

// The exchange's rules as a table: the bytes a client sends (whole, then
// byte by byte) and the statuses it gets back, interim ones included.
TEST(HttpConnectionTest, RulesTable) {
  http_exchange::Router router(echo);
  router.setOwnHostNames({"cell-7"});
  const std::string get_page = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string head_only =
      "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
      "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    // When the bytes come in one piece, if that differs: a body that came
    // with its header needs no 100.
    std::vector<int> whole = {};
  };
  const std::vector<Case> cases = {
      {"a page", get_page, {200}},
      {"a call", post("<a/>"), {200}},
      {"empty lines alone", "\r\n\r\n\n", {}},
      {"empty lines before a request", "\r\n\r\n" + get_page, {200}},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {400}},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n" + get_page, {400}},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {200}},
      {"a version the reader does not take", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", {400}},
      {"absolute form naming this server",
       "POST http://127.0.0.1:9602/RPC2 HTTP/1.1\r\nHost: 127.0.0.1:9602\r\nContent-Type: text/xml\r\n"
       "Content-Length: 4\r\n\r\n<a/>",
       {200}},
      {"absolute form under the machine's name, other Host",
       "GET HTTP://cell-7:9602/app.css HTTP/1.1\r\nHost: elsewhere\r\n\r\n",
       {200}},
      {"absolute form without a path", "GET http://localhost HTTP/1.1\r\nHost: localhost\r\n\r\n", {200}},
      {"absolute form naming another host",
       "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n" + get_page,
       {421}},
      {"absolute form of another scheme",
       "GET https://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {404}},
      {"100-continue, the body not sent", head_only, {100, 400}},
      {"100-continue, the body after it", head_only + "<a/>", {100, 200}, {200}},
      {"100-continue on HTTP/1.0 is not answered",
       "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\nContent-Length: "
       "4\r\n\r\n<a/>",
       {200}},
      {"100-continue refused at once: unknown path",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n<a/>",
       {404}},
      {"100-continue refused at once: body too large",
       "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
       "Content-Length: 70000\r\n\r\n",
       {413}},
      {"100-continue refused at once: not XML",
       "POST /RPC2 HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
       "Content-Length: 4\r\n\r\n<a/>",
       {415}},
      {"Transfer-Encoding",
       "POST /RPC2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400}},
      {"GET on /RPC2", "GET /RPC2 HTTP/1.1\r\nHost: a\r\n\r\n", {405}},
      {"POST to a page", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", {405}},
      {"cut header", "GET / HTTP/1.1\r\nHost:", {400}},
      {"cut body", post("<abc/>").substr(0, post("<abc/>").size() - 2), {400}},
      {"header too large", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", {431}},
      {"as many header fields as allowed", "GET / HTTP/1.1\r\nHost: a\r\n" + tinyFields(99) + "\r\n", {200}},
      {"one header field more", "GET / HTTP/1.1\r\nHost: a\r\n" + tinyFields(100) + "\r\n" + get_page, {431}},
      {"Connection: close ends the connection",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + get_page,
       {200}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((c.whole.empty() ? c.statuses : c.whole), statuses(router, c.bytes, 100000)) << c.name;
    EXPECT_EQ(c.statuses, statuses(router, c.bytes, 1)) << c.name << ", byte by byte";
  }
}

// What the server can still hold is a limit on each answer: a body that
// would not fit is refused before it is read, a page file that would not fit
// is 503, and the RPC handler is told how much its answer may take.
TEST(HttpConnectionTest, AnswersStayWithinTheRoomGiven) {
  std::size_t offered = 0;
  const http_exchange::Router router([&](std::string_view, bool, std::size_t max_bytes) {
    offered = max_bytes;
    return std::optional<std::string>("<r/>");
  });
  const auto run = [&](const std::string& bytes, std::size_t room) {
    http_exchange::Connection connection(router);
    connection.receive(bytes.data(), bytes.size());
    std::string out;
    connection.process(&out, room);
    return out.substr(0, 12);
  };
  EXPECT_EQ("HTTP/1.1 200", run(post("<a/>"), 100000));
  EXPECT_EQ(100000 - http_exchange::kAnswerHeadBytes, offered);
  EXPECT_EQ("HTTP/1.1 503", run(post(std::string(3000, 'x')), 2000));
  // A page file larger than the room left after the head is refused; its
  // HEAD answer, which carries no body, still goes.
  const std::size_t room = http_exchange::kAnswerHeadBytes + WebPage::find("/app.js")->data.size() / 2;
  EXPECT_EQ("HTTP/1.1 503", run("GET /app.js HTTP/1.1\r\nHost: a\r\n\r\n", room));
  EXPECT_EQ("HTTP/1.1 200", run("HEAD /app.js HTTP/1.1\r\nHost: a\r\n\r\n", room));
}

}  // namespace fieldbus
