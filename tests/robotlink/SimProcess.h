#pragma once

// Runs ravix_controller_sim as a child process on a free loopback port, feeds
// it control lines on its stdin and collects its stdout lines, so that tests
// can wait for its event lines ("started", "input ...") with a time limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace robotlink_test {

// A loopback TCP port on which nothing listens (bound, read and released).
inline int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

class SimProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultWait{10};

  // Starts the simulator with `--port 0` and `args`, and waits for its
  // "listening on 127.0.0.1:PORT" line. Throws std::runtime_error on failure.
  explicit SimProcess(const std::vector<std::string>& args) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_text = {FIELDBUS_BIN_DIR "/tools/ravix_controller_sim", "--port", "0"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    reader_ = std::thread([this] { readLines(); });

    const int at = waitFor([](const std::string& l) { return l.rfind("listening on ", 0) == 0; }, 0);
    if (at < 0) {
      stop();
      throw std::runtime_error("simulator did not start listening");
    }
    const std::string line = lineAt(at);
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }

  ~SimProcess() { stop(); }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }

  // Sends one control line and waits for its "ok ..." answer; false when the
  // simulator answered otherwise or not at all.
  bool command(const std::string& line) {
    const std::size_t from = lineCount();
    const std::string text = line + "\n";
    if (::write(stdin_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const int at = waitFor(
        [](const std::string& l) { return l.rfind("ok ", 0) == 0 || l.rfind("error", 0) == 0; }, from);
    return at >= 0 && lineAt(at).rfind("ok ", 0) == 0;
  }

  // The index of the first line at or after `from` for which `pred` holds,
  // waiting up to `limit` for it; -1 when none arrived in time.
  int waitFor(const std::function<bool(const std::string&)>& pred, std::size_t from,
              std::chrono::milliseconds limit = kDefaultWait) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex_);
    std::size_t next = from;
    for (;;) {
      for (; next < lines_.size(); ++next) {
        if (pred(lines_[next])) return static_cast<int>(next);
      }
      if (eof_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; next < lines_.size(); ++next) {
          if (pred(lines_[next])) return static_cast<int>(next);
        }
        return -1;
      }
    }
  }

  // Waits for a line that starts with `prefix`.
  int waitForPrefix(const std::string& prefix, std::size_t from,
                    std::chrono::milliseconds limit = kDefaultWait) {
    return waitFor([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from, limit);
  }

  std::size_t lineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }

  std::string lineAt(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.at(static_cast<std::size_t>(index));
  }

  // Every line so far, one per entry (for failure messages).
  std::string transcript() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  void readLines() {
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(stdout_fd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(partial.substr(0, nl));
        }
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      eof_ = true;
    }
    cv_.notify_all();
  }

  // Asks the simulator to quit, then ends it by its PID if it lingers.
  void stop() {
    if (pid_ <= 0) return;
    if (stdin_fd_ >= 0) {
      const char quit[] = "quit\n";
      ssize_t ignored = ::write(stdin_fd_, quit, sizeof(quit) - 1);
      (void)ignored;  // a simulator that already ended is handled below
      ::close(stdin_fd_);
      stdin_fd_ = -1;
    }
    int status = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool eof_ = false;                // guarded by mutex_
};

}  // namespace robotlink_test
