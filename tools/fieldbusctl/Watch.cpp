/*
 * Draws a full-screen live view of the daemon's bridge status and register image, and scrolls it
 * from the keyboard. runWatch installs a SignalCatcher and a TerminalMode, then loops. When a
 * refresh is due, readFrame calls "getBridgeStatus" and then "getRegisterImage", WatchView::render
 * turns the result into lines, and draw writes the fixed header plus the scrolled part of the
 * body. Between refreshes, poll waits on standard input and on the signal pipe, so a key or a
 * signal is handled at once. WatchView keeps the last status, the last image and per-register
 * change times across frames, so values that changed are highlighted and a failed read still shows
 * the last values.
 */
#include "tools/fieldbusctl/Watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <stdexcept>

#include "tools/fieldbusctl/Commands.h"
#include "tools/fieldbusctl/Output.h"

namespace fieldbus {

namespace fieldbusctl {
namespace {

constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kReverseOff = "\x1b[27m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kPlain = "\x1b[0m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";

// `text` left-aligned in `width` columns (counted in code points), cut with
// '~' when longer, highlighted and/or dimmed.
std::string cell(const std::string& text, std::size_t width, bool changed, bool dim = false) {
  // Counts one column per code point, judged by the lead byte, so a continuation byte is counted
  // as a one-byte character. Example: cell("abcdef", 4, false) gives "abc~", while "abcd" in width
  // 4 fits exactly and gives "abcd".
  std::string shown;
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      length = 4;
    } else if (c >= 0xE0) {
      length = 3;
    } else if (c >= 0xC0) {
      length = 2;
    }
    // The last column becomes '~' only when more bytes follow, so text exactly `width` code points
    // long is shown whole.
    if (columns + 1 == width && i + length < text.size()) {
      shown += '~';
      ++columns;
      break;
    }
    shown.append(text, i, length);
    ++columns;
    i += length;
  }
  // Pads short text to the width so the columns line up; text that fills the width gets no
  // padding.
  shown.append(width > columns ? width - columns : 0, ' ');
  // A fresh change takes precedence over dimming, so a changed out-of-range input is still
  // highlighted.
  if (changed) return std::string(kReverse) + shown + kReverseOff;
  if (dim) return std::string(kDim) + shown + kPlain;
  return shown;
}

bool inRange(int index, int first, int last) { return index >= first && index <= last; }

// "0-7,12,100" for a sorted list of indexes.
std::string indexList(const std::vector<int>& indexes) {
  // Joins runs of consecutive indexes into ranges: {0,1,2,3,12} gives "0-3,12". The list must be
  // sorted, and a repeated index is listed twice: {3,3} gives "3,3".
  std::string out;
  for (std::size_t i = 0; i < indexes.size();) {
    std::size_t j = i;
    while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(indexes[i]);
    if (j > i) out += "-" + std::to_string(indexes[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Stamps `at` on each register whose value differs; unchanged registers keep their earlier stamp,
// so the highlight fades kHighlightFor after the last change.
void WatchView::noteChanges(const Registers& before, const Registers& now, Changes* changes,
                            Clock::time_point at) {
  for (int i = 0; i < kBitCount; ++i) {
    if (before.bits[i] != now.bits[i]) changes->bits[i] = at;
  }
  for (int i = 0; i < kIntCount; ++i) {
    if (before.ints[i] != now.ints[i]) changes->ints[i] = at;
  }
  for (int i = 0; i < kDoubleCount; ++i) {
    // Bit patterns, so that a NaN does not count as changing every time.
    if (std::memcmp(&before.doubles[i], &now.doubles[i], sizeof(double)) != 0) changes->doubles[i] = at;
  }
}

std::vector<std::string> WatchView::render(const WatchFrame& frame, Clock::time_point now) {
  // Changes are only noted when both a previous and a new image exist, so the first image
  // highlights nothing.
  if (frame.image && image_) {
    noteChanges(image_->input, frame.image->input, &in_changes_, now);
    noteChanges(image_->output, frame.image->output, &out_changes_, now);
  }
  // A frame without an image or status keeps the last one, which is what a failed refresh
  // displays.
  if (frame.image) image_ = frame.image;
  if (frame.status) status_ = frame.status;
  // A default time_point means the register has never changed, so it is never highlighted.
  const auto fresh = [&](Clock::time_point changed) {
    return changed != Clock::time_point{} && now - changed < kHighlightFor;
  };

  std::vector<std::string> lines;
  lines.push_back(std::string(kBold) + "fieldbusctl watch" + kPlain + "  " + printable(where_) +
                  "      q: quit   j/k, arrows: scroll");
  // Stays empty without a status or without ranges set, and then nothing is dimmed.
  std::optional<Ranges> ranges;
  if (status_) {
    const BridgeStatus& b = *status_;
    ranges = b.ranges;
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%.1f", b.stream_rate_hz);
    // Green only while packages are exchanged; "connected, waiting for
    // ranges" and the like in yellow. When this refresh could not read the
    // status, the last one read is shown dimmed and marked stale: what the
    // link does now is not known.
    const std::string words = linkWords(b);
    std::string shown;
    for (const char c : words) shown += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Stale when this frame carries no status, which means the shown status came from an earlier
    // frame.
    const bool stale = !frame.status;
    std::string where;
    if (b.diagnosis) {
      where = "   controller " + printable(b.diagnosis->controller);
      if (b.diagnosis->retrying) {
        where += " (retrying in " + std::to_string(b.diagnosis->retry_in_ms) + " ms)";
      }
    }
    // Colour choice: none when stale, green when the words are exactly "up", yellow when the link
    // is up in some other state, red otherwise. A stale line is dimmed as a whole and reset at its
    // end.
    lines.push_back(std::string(stale ? std::string(kRed) + kBold + "STALE" + kPlain + " " + kDim : "") +
                    "link " +
                    std::string(stale           ? ""
                                : words == "up" ? kGreen
                                : b.link_up     ? kYellow
                                                : kRed) +
                    (stale ? "" : kBold) + shown + (stale ? "" : kPlain) + "  connection " +
                    std::to_string(b.connection_state) + "  configuration " + std::to_string(b.config_state) +
                    "   stream " + rate + " Hz   last output " +
                    (b.ms_since_last_output < 0 ? std::string("never")
                                                : std::to_string(b.ms_since_last_output) + " ms ago") +
                    "   uptime " + formatDuration(b.uptime_seconds) + where + (stale ? kPlain : ""));
    std::string second = "ranges ";
    if (b.ranges) {
      const Ranges& r = *b.ranges;
      second += "bits " + std::to_string(r.bit_first) + ".." + std::to_string(r.bit_last) + "  ints " +
                std::to_string(r.int_first) + ".." + std::to_string(r.int_last) + "  doubles " +
                std::to_string(r.dbl_first) + ".." + std::to_string(r.dbl_last);
    } else {
      second += "not set";
    }
    second += "   packages " + std::to_string(b.output_packages) + " received " +
              std::to_string(b.input_packages) + " sent   link losses " + std::to_string(b.link_losses) +
              "   reconnections " + std::to_string(b.reconnections) + "   refused " +
              std::to_string(b.requests_refused);
    lines.push_back(second);
  } else {
    // Two lines here match the link and ranges lines, so the header is always kHeaderLines (4)
    // lines: title, link, ranges and the error line.
    lines.push_back("link ?");
    lines.push_back("");
  }
  // Only one message line is shown: a read error first, else the link's last error, else an empty
  // line that keeps the header's height.
  if (!frame.error.empty()) {
    lines.push_back(std::string(kRed) + "cannot read the daemon: " + printable(frame.error) + kPlain +
                    (image_ ? "  (the values below are the last read)" : ""));
  } else if (status_ && status_->diagnosis && !status_->diagnosis->last_error.empty()) {
    lines.push_back(std::string(kYellow) + "link error: " + printable(status_->diagnosis->last_error) +
                    kPlain);
  } else {
    lines.push_back(std::string());
  }

  // Before any image arrives, only the header and a waiting note are shown.
  if (!image_) {
    lines.push_back("");
    lines.push_back("waiting for the first answer...");
    return lines;
  }
  const RegisterImage& image = *image_;
  // Owners of held inputs by kind and index.
  std::map<int, std::string> int_owner, double_owner;
  std::map<std::string, std::vector<int>> bit_owners;
  // Type 0 is a bit, 1 an int and 2 a double. Held bits are grouped per owner into one index list.
  // For ints and doubles the owner is stored per index, and a later holder of the same index
  // overwrites an earlier one.
  for (const Holder& h : image.owners) {
    if (h.type == 0) bit_owners[printable(h.owner)].push_back(h.index);
    if (h.type == 1) int_owner[h.index] = printable(h.owner);
    if (h.type == 2) double_owner[h.index] = printable(h.owner);
  }

  lines.push_back("");
  lines.push_back(std::string(kBold) +
                  "bits       out: robot -> clients                in: clients -> robot" + kPlain);
  // The bits are drawn in rows of 32, out side then in side, with a space after every 8. For
  // example, row 1 is labelled " 32..63 ".
  for (int row = 0; row < kBitCount / 32; ++row) {
    char label[16];
    std::snprintf(label, sizeof(label), "%3d..%-3d   ", row * 32, row * 32 + 31);
    std::string line = label;
    for (int side = 0; side < 2; ++side) {
      const Registers& regs = side == 0 ? image.output : image.input;
      const Changes& changes = side == 0 ? out_changes_ : in_changes_;
      for (int i = row * 32; i < row * 32 + 32; ++i) {
        // Only the input side is dimmed outside the ranges; output bits are always shown plainly.
        const bool dim = side == 1 && ranges && !inRange(i, ranges->bit_first, ranges->bit_last);
        line += cell(regs.bits[i] ? "1" : ".", 1, fresh(changes.bits[i]), dim);
        if (i % 8 == 7) line += ' ';
      }
      line += "   ";
    }
    lines.push_back(line);
  }
  std::string held = "bits held: ";
  for (const auto& [owner, indexes] : bit_owners) held += owner + " " + indexList(indexes) + "   ";
  lines.push_back(bit_owners.empty() ? "bits held: none" : held);

  lines.push_back("");
  lines.push_back(std::string(kBold) +
                  " #   out int      in int       out double               in double    " +
                  "            held by (int / double)" + kPlain);
  // Each row shows the int and the double with the same index, both directions, and the holders of
  // that index.
  for (int i = 0; i < kIntCount; ++i) {
    char index[8];
    std::snprintf(index, sizeof(index), "%2d   ", i);
    const bool int_dim = ranges && !inRange(i, ranges->int_first, ranges->int_last);
    const bool dbl_dim = ranges && !inRange(i, ranges->dbl_first, ranges->dbl_last);
    std::string line = index;
    line += cell(std::to_string(image.output.ints[i]), 12, fresh(out_changes_.ints[i])) + " ";
    line += cell(std::to_string(image.input.ints[i]), 12, fresh(in_changes_.ints[i]), int_dim) + " ";
    line += cell(shortestDouble(image.output.doubles[i]), 24, fresh(out_changes_.doubles[i])) + " ";
    line += cell(shortestDouble(image.input.doubles[i]), 24, fresh(in_changes_.doubles[i]), dbl_dim) + " ";
    const auto io = int_owner.find(i);
    const auto dob = double_owner.find(i);
    // The holder column is only added when the int or the double at this index is held; trailing
    // spaces are trimmed afterwards.
    if (io != int_owner.end() || dob != double_owner.end()) {
      line += cell(io != int_owner.end() ? io->second : "-", 16, false) + " / " +
              cell(dob != double_owner.end() ? dob->second : "-", 16, false);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

namespace {

// The write end of the pipe that the signal handler wakes the loop with.
volatile sig_atomic_t g_signal = 0;
// Set to -1 while no SignalCatcher exists, so the handler then writes nothing.
int g_signal_pipe = -1;

// Saves and restores errno because write may change it while the interrupted code is between a
// call and its errno check. The pipe is non-blocking, so a full pipe cannot stall the handler.
void onSignal(int number) {
  g_signal = number;
  const int saved = errno;
  const char byte = 1;
  if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &byte, 1);
  errno = saved;
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-\\) wake the loop through a pipe
// instead of ending the process, so that the terminal is restored; the
// previous handlers come back on destruction.
class SignalCatcher {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  SignalCatcher() {
    // The pipe is made before any handler is installed, so the handler always has somewhere to
    // write. g_signal is reset so that a signal from an earlier catcher does not end this run.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe");
    g_signal = 0;
    g_signal_pipe = fds_[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~SignalCatcher() {
    // Handlers are restored before the pipe is closed, so a late signal cannot write to a closed
    // descriptor.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    g_signal_pipe = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  int readFd() const { return fds_[0]; }
  // The number of the last signal caught, or 0 when none has been caught.
  int caught() const { return g_signal; }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction previous_[std::size(kSignals)]{};
};

// Retries after short writes and after EINTR or EAGAIN until the whole text is written.
void writeAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;  // the terminal is gone; nothing left to show anything on
    }
  }
}

// Alternate screen, hidden cursor, no line wrap, and keys one by one without
// echo; all of it undone on destruction. Ctrl-C still raises SIGINT; Ctrl-Z is
// switched off, since a stopped view would leave the terminal in this mode.
class TerminalMode {
 public:
  TerminalMode() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) throw std::runtime_error("cannot read the terminal's mode");
    termios raw = saved_;
    // Without ICANON, and with VMIN and VTIME at 0, read returns at once with whatever bytes are
    // waiting. ISIG stays on, so Ctrl-C still raises SIGINT. Clearing IXON lets Ctrl-S and Ctrl-Q
    // reach the program.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    // TCSAFLUSH discards keys typed before the view started. Nothing is written to the screen
    // until the mode is set, so a throw here leaves nothing to undo.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0)
      throw std::runtime_error("cannot set the terminal's mode");
    writeAll("\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[H\x1b[2J");
  }
  ~TerminalMode() {
    writeAll("\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l");
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  termios saved_{};
};

// The status is read first. If that call throws, the image is not asked for. If only the image
// call fails, the frame keeps the status and carries the error.
WatchFrame readFrame(DaemonClient& client) {
  WatchFrame frame;
  try {
    frame.status = toBridgeStatus(client.call("getBridgeStatus"));
    frame.image = toRegisterImage(client.call("getRegisterImage"));
  } catch (const std::exception& e) {
    frame.error = e.what();
  }
  return frame;
}

// Draws `lines` from the top: the header always, the body from `scroll` on,
// as many as the terminal has rows for.
void draw(const std::vector<std::string>& lines, int* scroll) {
  winsize size{};
  // Falls back to 24 rows when the terminal's size cannot be read.
  int rows = 24;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) rows = size.ws_row;
  const int header = std::min<int>(WatchView::kHeaderLines, static_cast<int>(lines.size()));
  const int body = static_cast<int>(lines.size()) - header;
  const int body_rows = std::max(0, rows - header);
  *scroll = std::max(0, std::min(*scroll, body - body_rows));
  std::string screen = "\x1b[H";
  int drawn = 0;
  for (int i = 0; i < header && drawn < rows; ++i, ++drawn) screen += lines[i] + "\x1b[0m\x1b[K\r\n";
  for (int i = header + *scroll; i < static_cast<int>(lines.size()) && drawn < rows; ++i, ++drawn) {
    screen += lines[i] + "\x1b[0m\x1b[K";
    // No line break after the last row, so the screen does not scroll up by one row.
    if (drawn + 1 < rows) screen += "\r\n";
  }
  screen += "\x1b[J";
  writeAll(screen);
}

}  // namespace

int runWatch(DaemonClient& client, std::chrono::milliseconds interval, std::ostream& err) {
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    err << "fieldbusctl: watch needs a terminal on standard input and output\n";
    return kExitUsage;
  }
  // A hung daemon must not keep the keys unanswered for long.
  DaemonClient watch_client = client.withTimeout(std::min(client.timeout(), std::chrono::milliseconds(1000)));
  // The catcher is built before the terminal mode, so on return the terminal is restored first,
  // while the handlers still keep signals from ending the process.
  SignalCatcher signals;
  TerminalMode mode;
  WatchView view(client.where());
  int scroll = 0;
  std::vector<std::string> lines;
  using Clock = std::chrono::steady_clock;
  // Due at once, so the first frame is drawn without waiting one interval.
  Clock::time_point next_refresh = Clock::now();
  for (;;) {
    if (Clock::now() >= next_refresh) {
      lines = view.render(readFrame(watch_client), Clock::now());
      next_refresh = Clock::now() + interval;
      draw(lines, &scroll);
    }
    // Checked before waiting, because a signal may have arrived during the daemon calls.
    if (signals.caught() != 0) return 128 + signals.caught();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_refresh - Clock::now());
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals.readFd(), POLLIN, 0}};
    // Waits no longer than the time left until the next refresh, and never less than 0 ms.
    const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (signals.caught() != 0) return 128 + signals.caught();
    // A timeout, or a poll interrupted by a signal, goes back to the refresh check.
    if (n <= 0) continue;
    if (fds[0].revents & (POLLHUP | POLLERR)) return 128 + SIGHUP;  // the terminal went away
    if (!(fds[0].revents & POLLIN)) continue;
    char keys[64];
    const ssize_t got = ::read(STDIN_FILENO, keys, sizeof(keys));
    // POLLIN with nothing to read is taken as a terminal that went away.
    if (got == 0) return 128 + SIGHUP;
    bool moved = false;
    for (ssize_t i = 0; i < got; ++i) {
      const char k = keys[i];
      // 0x03 is Ctrl-C as a byte; it normally raises SIGINT instead, but a raw 0x03 also quits,
      // with status 0.
      if (k == 'q' || k == 'Q' || k == 0x03) return kExitOk;
      // Arrow keys arrive as ESC [ A (up) and ESC [ B (down).
      const bool arrow = i + 2 < got && k == 0x1b && keys[i + 1] == '[';
      if (k == 'j' || (arrow && keys[i + 2] == 'B')) {
        ++scroll;
        moved = true;
      } else if (k == 'k' || (arrow && keys[i + 2] == 'A')) {
        --scroll;
        moved = true;
      } else if (k == ' ') {
        scroll += 10;
        moved = true;
      }
      if (arrow) i += 2;
    }
    // Redraws only after a scroll key. Only the lower bound is set here; draw clamps the upper
    // bound.
    if (moved) {
      scroll = std::max(0, scroll);
      draw(lines, &scroll);
    }
  }
}

}  // namespace fieldbusctl

}  // namespace fieldbus
