#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

namespace fieldbus {

namespace ravix_sim {

// Reads control lines from standard input on a thread of its own and posts
// each to the io_context, so that all work happens on the loop thread.
class CommandReader {
 public:
  // Handles one line: its text (without the newline or a trailing carriage
  // return), or, with `too_long` set, nothing of a line too long to be a
  // command.
  using LineHandler = std::function<void(const std::string& line, bool too_long)>;

  // `on_line` runs on the loop thread for each line; `on_end` runs there
  // once when standard input ends.
  CommandReader(boost::asio::io_context& io, LineHandler on_line, std::function<void()> on_end);
  // Stops and joins the reading thread.
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  // Starts the reading thread. Throws std::system_error when the thread or
  // its wake-up pipe cannot be created. Call once.
  void start();

 private:
  void run();
  void post(std::function<void()> work);

  boost::asio::io_context& io_;
  LineHandler on_line_;
  std::function<void()> on_end_;
  int wake_fds_[2] = {-1, -1};  // writing to [1] makes the thread return
  std::thread thread_;
};

}  // namespace ravix_sim

}  // namespace fieldbus
