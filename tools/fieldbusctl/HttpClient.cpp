#include "tools/fieldbusctl/HttpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "tools/fieldbusctl/HttpAnswer.h"

namespace fieldbus {

namespace fieldbusctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What is wrong with an answer the parser refused, in our words where
// Beast's would puzzle an operator.
std::string answerFault(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream) return "connection closed without an answer";
  if (ec == http::error::partial_message) return "answer cut short";
  if (ec == http::error::header_limit) return "answer headers longer than 16 KiB";
  if (ec == http::error::buffer_overflow) return "a line of the answer longer than 16 KiB";
  if (ec == http::error::body_limit) {
    return "answer body longer than " + std::to_string(kMaxAnswerBodyBytes) + " bytes";
  }
  return ec.message();
}

}  // namespace

std::string httpPost(const std::string& host, int port, const std::string& path, const std::string& body,
                     std::chrono::milliseconds timeout) {
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  asio::io_context io;
  beast::error_code ec;
  const tcp::resolver::results_type addresses = tcp::resolver(io).resolve(host, std::to_string(port), ec);
  if (ec) throw TransportError("cannot resolve " + host + ": " + ec.message());

  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::host, where);
  request.set(http::field::user_agent, "fieldbusctl");
  request.set(http::field::content_type, "text/xml");
  request.set(http::field::connection, "close");
  request.body() = body;
  request.prepare_payload();

  // The stream's expiry is one point in time that the connect, the write and
  // every read of the answer wait against, so a peer trickling bytes cannot
  // stretch the exchange past it.
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  beast::flat_buffer buffer(kMaxAnswerPendingBytes);
  AnswerParser parser;
  capAnswer(parser);
  const char* step = "connect to";
  beast::error_code failure;
  stream.async_connect(addresses, [&](const beast::error_code& connected, const tcp::endpoint&) {
    if (connected) {
      failure = connected;
      return;
    }
    beast::error_code ignored;  // no delay is a hint only
    stream.socket().set_option(tcp::no_delay(true), ignored);
    step = "send to";
    http::async_write(stream, request, [&](const beast::error_code& sent, std::size_t) {
      if (sent) {
        failure = sent;
        return;
      }
      step = "read from";
      http::async_read(stream, buffer, parser,
                       [&](const beast::error_code& read, std::size_t) { failure = read; });
    });
  });
  io.run();

  if (failure == beast::error::timeout) {
    throw TransportError("no answer from " + where + " within " + std::to_string(timeout.count()) + " ms");
  }
  if (failure && failure.category() == http::make_error_code(http::error::end_of_stream).category()) {
    throw TransportError("bad HTTP answer from " + where + ": " + answerFault(failure));
  }
  if (failure) throw TransportError(std::string("cannot ") + step + " " + where + ": " + failure.message());
  const auto& answer = parser.get();
  if (answer.result_int() != 200) {
    // The reason comes from the peer: cut, and made printable by the caller.
    throw TransportError("HTTP status " + std::to_string(answer.result_int()) + " " +
                         std::string(answer.reason().substr(0, 60)) + " from " + where + path);
  }
  return std::move(parser.release().body());
}

}  // namespace fieldbusctl

}  // namespace fieldbus
