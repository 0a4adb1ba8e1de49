// The HTTP side without sockets: connection slots, request reading however
// the bytes are split, and the host names allowed to browsers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ConnectionSlots.h"
#include "service/HttpExchange.h"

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
std::optional<std::string> echo(std::string_view body, bool writes_allowed) {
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

}  // namespace
