/*
 * Starts a program with posix_spawn, with its stdin fed from one pipe and its stdout (and stderr,
 * if asked) draining into another, and also finds a free loopback port. A collector thread started
 * by the constructor reads that output into a buffer, and the wait methods block on a condition
 * variable that it signals after each read and at end of output. Everything the collector writes
 * is shared under one mutex. Shutdown runs in a fixed order: reap the child, close its stdin, join
 * the collector, and only then close the read end.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace fieldbus {

namespace test_support {
namespace {

// Resets the descriptor to -1 so a second call does nothing; closeStdin and stop both rely on
// this.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Stderr stderr_to) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program given");
  // A child that has gone must show up as a failed write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 0, 1 and 2 lose
  // that flag and stay open. If the child inherited in_pipe[1], closing stdin here would never
  // give it end of input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe2 failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // stdout and stderr then share one pipe, so their lines interleave in a single buffer.
  if (stderr_to == Stderr::kCollect) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // posix_spawn does not search PATH, and it returns an error number instead of setting errno,
  // hence strerror(rc).
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent must drop the child's ends. While it holds out_pipe[1], the collector would never
  // read end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // The thread is started last, once both descriptors are set, and it captures this; the object
  // must outlive it, which stop() ensures by joining.
  collector_ = std::thread([this] { collect(); });
}

ChildProcess::~ChildProcess() { stop(); }

// Reads until read returns 0, once every writer has closed the pipe, or an error. Whole lines are
// split off from line_start_ on, and a partial tail waits in text_. Example: "ab\ncd" yields "ab"
// with line_start_ 3, then "e\n" yields "cde".
void ChildProcess::collect() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    // EINTR is retried before the lock is taken.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      return;
    }
    text_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = text_.find('\n', line_start_)) != std::string::npos) {
      lines_.emplace_back(text_, line_start_, nl - line_start_);
      line_start_ = nl + 1;
    }
    changed_.notify_all();
  }
}

// Loops because write may take only part of the data. With SIGPIPE ignored, a gone reader makes
// write fail with EPIPE, so the result is false.
bool ChildProcess::writeLine(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeStdin() { closeFd(stdin_fd_); }

void ChildProcess::signal(int number) {
  // No signal after reaping, since the PID may already belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<std::size_t> ChildProcess::waitForLineAt(const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  std::size_t checked = from;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return checked;
    }
    // Tested after the scan, so lines that arrived just before end of output can still match.
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked >= lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                     std::chrono::milliseconds timeout, std::size_t from) {
  const std::optional<std::size_t> at = waitForLineAt(match, timeout, from);
  if (!at) return std::nullopt;
  return lineAt(*at);
}

bool ChildProcess::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also stops at end of output, and the second find tells that case from a match.
  // The whole text_ is searched, including a partial last line.
  return changed_.wait_for(lock, timeout, [&] { return eof_ || text_.find(text) != std::string::npos; }) &&
         text_.find(text) != std::string::npos;
}

std::size_t ChildProcess::lineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

std::string ChildProcess::lineAt(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.at(index);
}

std::string ChildProcess::transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// Polls with WNOHANG every 20 ms so the timeout holds. The status is cached, and later calls
// return it without calling waitpid.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    // Any error other than EINTR, such as no such child, ends the wait with nothing.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Joining the collector waits until every writer of the output pipe is gone. Closing stdout_fd_
// only after the join keeps the descriptor from closing under a running read.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    if (!waitExit(grace)) {
      ::kill(pid_, SIGKILL);
      waitExit(std::chrono::milliseconds(10000));
    }
  }
  closeFd(stdin_fd_);
  if (collector_.joinable()) collector_.join();
  closeFd(stdout_fd_);
  return status_.value_or(-1);
}

int ChildProcess::quit(const std::string& line, std::chrono::milliseconds wait,
                       std::chrono::milliseconds grace) {
  if (pid_ > 0 && !status_) {
    // The result is ignored: if the child is already gone, waitExit and stop still reap it.
    writeLine(line);  // a child that has already gone is reaped below
    closeStdin();
    waitExit(wait);
  }
  return stop(grace);
}

}  // namespace test_support

}  // namespace fieldbus
