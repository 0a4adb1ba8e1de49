// The controller simulator as a child process, spoken to with raw frames over
// loopback and driven through its control lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/Utils.h"
#include "Ravix/RavixFrame.h"
#include "support/child_process.h"
#include "support/sim_process.h"

namespace fieldbus {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using test_support::SimProcess;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using VANTIR::UTILS::EndianUtils;

constexpr auto kWait = std::chrono::seconds(5);

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <typename T>
void put(Bytes& out, T value) {
  EndianUtils::packTo(value, out);
}

struct Frame {
  uint8_t type;
  Bytes payload;
};

// A blocking loopback client that reads whole frames with a time limit.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { ::close(fd_); }

  void sendRaw(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Sends all of `text`: "sent"; "closed" when the peer closes or resets
  // the connection first; "stuck" when no room comes within kWait.
  std::string trySend(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      pollfd fd{fd_, POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return "stuck";
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return "closed";
      sent += static_cast<std::size_t>(n);
    }
    return "sent";
  }

  void send(char type, const Bytes& payload = {}) {
    sendRaw(VANTIR::makeFrame(static_cast<uint8_t>(type), payload));
  }

  // The next frame, or nothing when none arrives within `limit`, the
  // connection ends or the stream is malformed.
  std::optional<Frame> read(std::chrono::milliseconds limit = kWait) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
      VANTIR::RavixFrame frame;
      const VANTIR::RavixFrameReader::Status status = reader_.next(frame);
      if (status == VANTIR::RavixFrameReader::Status::FRAME) {
        return Frame{frame.type(), Bytes(frame.payload(), frame.payload() + frame.payloadSize())};
      }
      if (status != VANTIR::RavixFrameReader::Status::NEED_MORE || !readSome(deadline)) return std::nullopt;
    }
  }

  // The next frame of `type`, skipping data packages and others on the way.
  std::optional<Frame> readType(char type) {
    for (std::optional<Frame> frame = read(); frame; frame = read()) {
      if (frame->type == static_cast<uint8_t>(type)) return frame;
    }
    return std::nullopt;
  }

  // The next line of text, without its newline; nothing within kWait or at
  // the end of the connection. For the control port, which speaks lines.
  std::optional<std::string> readLine() {
    const Clock::time_point deadline = Clock::now() + kWait;
    for (;;) {
      const std::size_t newline = lines_.find('\n');
      if (newline != std::string::npos) {
        std::string line = lines_.substr(0, newline);
        lines_.erase(0, newline + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd fd{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count <= 0) return std::nullopt;
      lines_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // True when the peer closes the connection within kWait (data before the
  // close is skipped).
  bool closedByPeer() {
    const Clock::time_point deadline = Clock::now() + kWait;
    char chunk[4096];
    while (Clock::now() < deadline) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
      if (count <= 0) return true;
    }
    return false;
  }

 private:
  // Reads what arrives before `deadline` into the frame reader.
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return false;
    constexpr std::size_t kChunk = 4096;
    const ssize_t count = ::recv(fd_, reader_.prepare(kChunk), kChunk, 0);
    if (count <= 0) return false;
    reader_.commit(static_cast<std::size_t>(count));
    return true;
  }

  int fd_ = -1;
  VANTIR::RavixFrameReader reader_;
  std::string lines_;  // text read by readLine() not yet returned
};

// Every test ends the simulator with SIGTERM and expects a clean exit.
class SimTest : public ::testing::Test {
 protected:
  void stopAndExpectCleanExit(SimProcess& sim) {
    sim.signal(SIGTERM);
    const int status = sim.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
};

TEST_F(SimTest, AnswersVersionRequests) {
  SimProcess sim;
  RawClient client(sim.port());
  const struct {
    uint16_t version;
    uint8_t accepted;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}, {256, 0}};
  for (const auto& c : cases) {
    Bytes request;
    put(request, c.version);
    client.send('V', request);
    const std::optional<Frame> answer = client.read();
    ASSERT_TRUE(answer) << c.version;
    EXPECT_EQ(answer->type, 'V');
    EXPECT_THAT(answer->payload, ElementsAre(c.accepted)) << c.version;
  }

  client.send('v');
  const std::optional<Frame> version = client.read();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->type, 'v');
  EXPECT_THAT(version->payload, ElementsAre(0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0));
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, SetUpAnswersTypesByNameWithAFreshIdEach) {
  SimProcess sim;
  RawClient client(sim.port());
  const struct {
    char type;
    std::string names;
    std::string types;
  } cases[] = {
      {'I',
       "input_bit_registers0_to_31,input_bit_registers32_to_63,input_bit_register64,input_bit_register127,"
       "input_int_register0,input_int_register47,input_double_register0,input_double_register47",
       "UINT32,UINT32,BOOL,BOOL,INT32,INT32,DOUBLE,DOUBLE"},
      // Out of range, leading zero, a word index as a single bit, the other
      // direction, and nothing at all.
      {'I', "input_int_register48,input_int_register05,input_bit_register63,output_int_register3,",
       "NOT_FOUND,NOT_FOUND,NOT_FOUND,NOT_FOUND,NOT_FOUND"},
      {'O',
       "output_bit_registers32_to_63,output_bit_register100,output_int_register3,output_double_register1",
       "UINT32,BOOL,INT32,DOUBLE"},
      {'O', "output_double_register48,input_double_register1", "NOT_FOUND,NOT_FOUND"},
  };
  uint8_t expected_id = 1;
  for (const auto& c : cases) {
    Bytes request;
    if (c.type == 'O') put(request, 125.0);
    const Bytes names = text(c.names);
    request.insert(request.end(), names.begin(), names.end());
    client.send(c.type, request);
    const std::optional<Frame> answer = client.read();
    ASSERT_TRUE(answer) << c.names;
    EXPECT_EQ(answer->type, c.type);
    Bytes expected{expected_id++};
    const Bytes types = text(c.types);
    expected.insert(expected.end(), types.begin(), types.end());
    EXPECT_EQ(answer->payload, expected) << c.names;
  }
  EXPECT_EQ(sim.waitLine("setup output id=3 "), "setup output id=3 names=4 frequency=125");
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, RejectsBadControlLines) {
  SimProcess sim;
  const char* lines[] = {
      "set output_int_register48 1",
      "set input_int_register3 1",
      "set output_int_register3 seven",
      "set output_int_register3 2147483648",
      "set output_bit_register64 2",
      "set output_bit_registers0_to_31 4294967296",
      "set output_double_register0 1.5x",
      "set output_int_register3",
      "stall soon",
      "stall 100",  // no client to stall
      "refuse -5",
      "refuse-setup many",
      "malformed short-data",
      "launch",
      "mute start",
      "mute launch 1",
      "chatter -1",
      "data maybe",
      "recipe-id 256",
      "trickle fast",
      "declare output_int_register3 \\q",
      "declare output_int_register3 UINT8 x",
  };
  for (const char* line : lines) EXPECT_THAT(sim.answer(line), StartsWith("error ")) << line;
  EXPECT_EQ(sim.answer("set output_int_register3 -2147483648"), "ok set");
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, StreamsTheSetValuesFromStartUntilPause) {
  SimProcess sim({"--rate", "200"});
  for (const char* line : {"set output_int_register3 77", "set output_double_register1 2.5",
                           "set output_bit_registers0_to_31 2147483649", "set output_bit_register64 1"}) {
    ASSERT_EQ(sim.answer(line), "ok set") << line;
  }
  RawClient client(sim.port());
  Bytes setup;
  put(setup, 50.0);
  const Bytes names =
      text("output_int_register3,output_double_register1,output_bit_registers0_to_31,output_bit_register64");
  setup.insert(setup.end(), names.begin(), names.end());
  client.send('O', setup);
  const std::optional<Frame> recipe = client.read();
  ASSERT_TRUE(recipe);
  const uint8_t id = recipe->payload.at(0);

  client.send('S');
  const std::optional<Frame> started = client.read();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->type, 'S');
  EXPECT_THAT(started->payload, ElementsAre(1));

  Bytes expected{id};
  put(expected, int32_t{77});
  put(expected, 2.5);
  put(expected, uint32_t{2147483649u});
  expected.push_back(1);
  const std::optional<Frame> package = client.read();
  ASSERT_TRUE(package);
  EXPECT_EQ(package->type, 'U');
  EXPECT_EQ(package->payload, expected);

  // A value set while streaming reaches the client.
  ASSERT_EQ(sim.answer("set output_int_register3 -5"), "ok set");
  Bytes changed{id};
  put(changed, int32_t{-5});
  bool seen = false;
  for (int i = 0; i < 400 && !seen; ++i) {
    const std::optional<Frame> next = client.read();
    ASSERT_TRUE(next);
    seen = Bytes(next->payload.begin(), next->payload.begin() + 5) == changed;
  }
  EXPECT_TRUE(seen);

  client.send('P');
  const std::optional<Frame> paused = client.readType('P');
  ASSERT_TRUE(paused);
  EXPECT_THAT(paused->payload, ElementsAre(1));
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300))) << "streamed after the pause answer";
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, StallHoldsTheStreamThenResumes) {
  SimProcess sim({"--rate", "500"});
  RawClient client(sim.port());
  Bytes setup;
  put(setup, 50.0);
  const Bytes names = text("output_int_register0");
  setup.insert(setup.end(), names.begin(), names.end());
  client.send('O', setup);
  client.send('S');
  ASSERT_TRUE(client.readType('S'));
  ASSERT_TRUE(client.readType('U'));

  ASSERT_EQ(sim.answer("stall 400"), "ok stall");
  const Clock::time_point stalled = Clock::now();
  // Whatever was on its way before the stall drains within a few periods; a
  // stream that went on would end this loop through its bound instead.
  for (int i = 0; i < 50 && client.read(std::chrono::milliseconds(100)); ++i) {
  }
  EXPECT_TRUE(client.readType('U')) << "the stream did not resume";
  EXPECT_GE(Clock::now() - stalled, std::chrono::milliseconds(200));
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, PrintsInputPackagesThatChangeAndCountsShortOnes) {
  SimProcess sim({"--print-inputs"});
  RawClient client(sim.port());
  client.send(
      'I',
      text("input_bit_registers0_to_31,input_bit_register64,input_int_register5,input_double_register2"));
  const std::optional<Frame> recipe = client.read();
  ASSERT_TRUE(recipe);
  const uint8_t id = recipe->payload.at(0);

  auto package = [id](uint32_t word, uint8_t bit, int32_t integer, double number) {
    Bytes payload{id};
    put(payload, word);
    payload.push_back(bit);
    put(payload, integer);
    put(payload, number);
    return payload;
  };
  client.send('U', package(4000000000u, 2, -42, 0.1));
  client.send('U', package(4000000000u, 1, -42, 0.1));  // same values: a non-zero bit byte reads as 1
  client.send('U', package(4000000000u, 1, -42, -0.0));
  client.send('U', Bytes{id, 1, 2, 3, 4, 5});                // too short for the recipe
  client.send('U', Bytes{static_cast<uint8_t>(id + 1), 9});  // no such recipe: ignored, not counted
  Bytes version;
  put(version, uint16_t{1});
  client.send('V', version);  // answered only after everything before it was handled
  ASSERT_TRUE(client.readType('V'));

  // Reading the answer to "stats" also reads every line printed before it.
  EXPECT_EQ(sim.answer("stats"), "ok stats");
  EXPECT_EQ(sim.linesWith("stats ").back(),
            "stats outputs_sent=0 inputs_received=3 malformed=1 connections=1");
  const std::vector<std::string> inputs = sim.linesWith("input ");
  ASSERT_EQ(inputs.size(), 2u);
  const std::string fields =
      " input_bit_registers0_to_31=4000000000 input_bit_register64=1 input_int_register5=-42 "
      "input_double_register2=";
  EXPECT_THAT(inputs[0], ::testing::MatchesRegex("input t_us=[0-9]+ .*"));
  EXPECT_THAT(inputs[0], EndsWith(fields + "0.10000000000000001"));
  EXPECT_THAT(inputs[1], EndsWith(fields + "-0"));
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, RefuseSetupAnswersInUseForTheNextInputSetUpsOnly) {
  SimProcess sim;
  RawClient client(sim.port());
  ASSERT_EQ(sim.answer("refuse-setup 1"), "ok refuse-setup");
  const char* expected[] = {"IN_USE,IN_USE", "INT32,DOUBLE"};
  for (const char* types : expected) {
    client.send('I', text("input_int_register0,input_double_register0"));
    const std::optional<Frame> answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->payload.begin() + 1, answer->payload.end()), types);
  }
  stopAndExpectCleanExit(sim);
}

// The switches that make the simulator misbehave like a broken controller.
TEST_F(SimTest, MisbehaviourSwitches) {
  SimProcess sim({"--rate", "200"});
  RawClient client(sim.port());
  Bytes version;
  put(version, uint16_t{1});

  // A muted request goes unanswered while text messages keep coming.
  ASSERT_EQ(sim.answer("mute version 1"), "ok mute");
  ASSERT_EQ(sim.answer("chatter 20"), "ok chatter");
  client.send('V', version);
  for (int i = 0; i < 3; ++i) {
    const std::optional<Frame> chatter = client.read(std::chrono::milliseconds(500));
    ASSERT_TRUE(chatter);
    EXPECT_EQ(chatter->type, 'M');
  }
  EXPECT_FALSE(sim.waitLine("muted version").empty());
  client.send('V', version);
  EXPECT_TRUE(client.readType('V')) << "only one request was muted";
  ASSERT_EQ(sim.answer("chatter 0"), "ok chatter");

  // Declared type texts replace the controller's own, escapes resolved.
  ASSERT_EQ(sim.answer("declare output_int_register3 UINT8"), "ok declare");
  ASSERT_EQ(sim.answer("declare output_int_register4 a\\n]\\s-\\s[ 2"), "ok declare");
  Bytes setup;
  put(setup, 50.0);
  const Bytes names = text("output_int_register3,output_int_register4,output_int_register5");
  setup.insert(setup.end(), names.begin(), names.end());
  client.send('O', setup);
  const std::optional<Frame> answer = client.readType('O');
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->payload.begin() + 1, answer->payload.end()), "UINT8,a\n] - [a\n] - [,INT32");

  // Data packages carry another recipe id, then stop while the stream runs.
  ASSERT_EQ(sim.answer("recipe-id 77"), "ok recipe-id");
  client.send('S');
  ASSERT_TRUE(client.readType('S'));
  const std::optional<Frame> package = client.readType('U');
  ASSERT_TRUE(package);
  EXPECT_EQ(package->payload.at(0), 77);
  ASSERT_EQ(sim.answer("data off"), "ok data");
  for (int i = 0; i < 20 && client.read(std::chrono::milliseconds(100)); ++i) {
  }
  EXPECT_FALSE(client.read(std::chrono::milliseconds(200))) << "data packages after data off";

  // Trickled bytes: a 4-byte answer at 20 bytes a second takes over 100 ms.
  ASSERT_EQ(sim.answer("trickle 20"), "ok trickle");
  const Clock::time_point asked = Clock::now();
  client.send('V', version);
  ASSERT_TRUE(client.readType('V'));
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(100));
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, NewClientReplacesTheOldAndABadFrameEndsIt) {
  SimProcess sim;
  RawClient first(sim.port());
  ASSERT_FALSE(sim.waitLine("connected").empty());
  RawClient second(sim.port());
  EXPECT_TRUE(first.closedByPeer());

  Bytes version;
  put(version, uint16_t{1});
  second.send('V', version);
  ASSERT_TRUE(second.read());
  second.sendRaw({0x00, 0x02, 'V'});
  EXPECT_TRUE(second.closedByPeer());

  EXPECT_EQ(sim.answer("stats"), "ok stats");
  EXPECT_EQ(sim.linesWith("stats ").back(),
            "stats outputs_sent=0 inputs_received=0 malformed=1 connections=2");
  stopAndExpectCleanExit(sim);
}

TEST_F(SimTest, QuitsOnQuitAndWhenItsCommandPipeEnds) {
  for (bool by_command : {true, false}) {
    SimProcess sim;
    if (by_command) {
      EXPECT_EQ(sim.answer("quit"), "ok quit");
    } else {
      sim.closeStdin();
    }
    const int status = sim.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "by_command " << by_command << " status " << status;
  }
}

// A connection to the simulator's control port, read line by line.
class ControlClient {
 public:
  explicit ControlClient(int port) : client_(port) {}
  void send(const std::string& text) { client_.sendRaw(text_bytes(text)); }
  // The next line, or nothing within kWait or at the end of the connection.
  std::optional<std::string> line() { return client_.readLine(); }
  bool closedByPeer() { return client_.closedByPeer(); }

 private:
  static Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
  RawClient client_;
};

// The registers a client set up, read from one data package: int 0, double 0,
// int 3.
struct DemoValues {
  int32_t counter;
  double sine;
  int32_t int3;
};

DemoValues readDemo(RawClient& client) {
  const std::optional<Frame> package = client.readType('U');
  if (!package || package->payload.size() != 17) return {-1, 99.0, -1};
  DemoValues values{};
  const auto at = package->payload.cbegin() + 1;
  EndianUtils::unpack(at, values.counter);
  EndianUtils::unpack(at + 4, values.sine);
  EndianUtils::unpack(at + 12, values.int3);
  return values;
}

// --demo streams moving values at once; --control takes the command table's
// lines over TCP, answered on that connection only, bounded in line length
// and connections; --send is its client; a set takes a register out of the
// demo.
TEST_F(SimTest, DemoMovesAndTheControlPortDrivesIt) {
  SimProcess sim({"--rate", "200", "--demo", "--control", "127.0.0.1:0"});
  const std::string control_line = sim.waitLine("control on 127.0.0.1:");
  ASSERT_FALSE(control_line.empty()) << sim.transcript();
  const int control_port = std::stoi(control_line.substr(control_line.rfind(':') + 1));

  RawClient client(sim.port());
  Bytes setup;
  put(setup, 50.0);
  const Bytes names = text("output_int_register0,output_double_register0,output_int_register3");
  setup.insert(setup.end(), names.begin(), names.end());
  client.send('O', setup);
  ASSERT_TRUE(client.read());
  client.send('S');
  ASSERT_TRUE(client.readType('S'));
  const DemoValues first = readDemo(client);
  const DemoValues second = readDemo(client);
  EXPECT_EQ(second.counter, first.counter + 1);  // one step per package
  EXPECT_LE(std::abs(first.sine), 10.0);
  EXPECT_EQ(first.int3, 0);  // not a demo register
  DemoValues later = second;
  for (int i = 0; i < 100; ++i) later = readDemo(client);  // half a second at 200 Hz
  EXPECT_NE(later.sine, first.sine);

  ControlClient control(control_port);
  control.send("set output_int_register3 77\nstats\nlaunch\n" + std::string(5000, 'x') +
               "\nset output_int_register0 5\n");
  std::vector<std::string> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(control.line().value_or("(none)"));
  EXPECT_EQ(answers[0], "ok set");
  EXPECT_THAT(answers[1], StartsWith("stats outputs_sent="));
  EXPECT_EQ(answers[2], "ok stats");
  EXPECT_EQ(answers[3], "error unknown command: launch");
  EXPECT_EQ(answers[4], "error line too long");
  EXPECT_EQ(answers[5], "ok set");
  EXPECT_TRUE(sim.linesWith("stats").empty()) << "an answer went to standard output";
  bool settled = false;
  for (int i = 0; i < 400 && !settled; ++i) {
    const DemoValues now = readDemo(client);
    settled = now.int3 == 77 && now.counter == 5;
  }
  EXPECT_TRUE(settled) << "the set values did not arrive, or the demo overwrote int 0";
  EXPECT_EQ(readDemo(client).counter, 5);

  // A fifth connection closes the one idle longest: the first.
  std::vector<std::unique_ptr<ControlClient>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<ControlClient>(control_port));
    others.back()->send("data on\n");
    ASSERT_EQ(others.back()->line(), "ok data");
  }
  EXPECT_TRUE(control.closedByPeer());
  others.front()->send("data on\n");
  EXPECT_EQ(others.front()->line(), "ok data");

  // The client: one command from the words, exit 1 on an error answer.
  const auto send = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {FIELDBUS_BIN_DIR "/tools/ravix_controller_sim", "--send",
                                     "127.0.0.1:" + std::to_string(control_port)};
    argv.insert(argv.end(), words.begin(), words.end());
    test_support::ChildProcess child(argv);
    const auto status = child.waitExit(kWait);
    child.stop();
    return std::make_pair(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, child.output());
  };
  EXPECT_EQ(send({"set", "output_double_register1", "0.30000000000000004"}),
            std::make_pair(0, std::string("ok set\n")));
  EXPECT_EQ(send({"launch"}), std::make_pair(1, std::string("error unknown command: launch\n")));
  stopAndExpectCleanExit(sim);
}

// A control client that sends commands but never reads their answers is
// closed once its answers pile up; the simulator goes on answering others.
TEST_F(SimTest, ControlPortClosesAClientThatDoesNotRead) {
  SimProcess sim({"--control", "127.0.0.1:0"});
  const std::string control_line = sim.waitLine("control on 127.0.0.1:");
  ASSERT_FALSE(control_line.empty()) << sim.transcript();
  const int control_port = std::stoi(control_line.substr(control_line.rfind(':') + 1));
  RawClient flood(control_port);
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "stats\n";
  // About 1.5 MB of answers to 120 KB of commands; the sends may fail once
  // the simulator has closed the connection.
  std::string outcome = "sent";
  for (int round = 0; round < 50 && outcome == "sent"; ++round) outcome = flood.trySend(lines);
  EXPECT_TRUE(outcome == "closed" || flood.closedByPeer()) << outcome;
  ControlClient other(control_port);
  other.send("data on\n");
  EXPECT_EQ(other.line(), "ok data");
  stopAndExpectCleanExit(sim);
}

// --send where no simulator listens says why the connection failed.
TEST_F(SimTest, SendToAClosedPortSaysWhy) {
  test_support::ChildProcess child({FIELDBUS_BIN_DIR "/tools/ravix_controller_sim", "--send",
                                    "127.0.0.1:" + std::to_string(test_support::unusedPort()), "stats"});
  const auto status = child.waitExit(kWait);
  child.stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_THAT(child.output(), ::testing::HasSubstr(": Connection refused (is a simulator running"));
}

// A wrong command line is exit status 64 before anything starts.
TEST_F(SimTest, WrongCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "1", "--port", "2"},
      {"--rate", "5", "--rate=6"},
      {"--control", "10.0.0.1:5000"},
      {"--control", "127.0.0.1"},
      {"--control", "localhost:5000"},
      {"--send", "0.0.0.0:5000", "stats"},
      {"--launch"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {FIELDBUS_BIN_DIR "/tools/ravix_controller_sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ChildProcess child(argv);
    const auto status = child.waitExit(kWait);
    ASSERT_TRUE(status.has_value()) << args[0];
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 64) << ::testing::PrintToString(args);
  }
}

}  // namespace

}  // namespace fieldbus
