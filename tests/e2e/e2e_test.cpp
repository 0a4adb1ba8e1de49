// End-to-end tests: the real fieldbus_daemon between a real controller
// simulator and an XML-RPC client, each on a free loopback port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc_client.h"
#include "support/child_process.h"
#include "support/daemon_args.h"
#include "support/log_entries.h"
#include "support/polling.h"

namespace fieldbus {

namespace e2e {
namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::daemonArgv;
using test_support::listeningPort;
using test_support::rpcUrl;
using test_support::unusedPort;

constexpr auto kEventually = std::chrono::milliseconds(10000);

// A failing daemon may log without end; keep its start and its latest entries.
std::string clip(const std::string& output) {
  constexpr std::size_t kHead = 8 * 1024;
  constexpr std::size_t kTail = 16 * 1024;
  if (output.size() <= kHead + kTail) return output;
  return output.substr(0, kHead) + "\n[... " + std::to_string(output.size() - kHead - kTail) +
         " bytes left out ...]\n" + output.substr(output.size() - kTail);
}

// "input t_us=123 a=1 b=2" -> {t_us: 123, a: 1, b: 2}; empty for other lines.
std::map<std::string, std::string> parseInputLine(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != "input") return fields;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

// Matches an input line in which every given variable has the given value.
std::function<bool(const std::string&)> inputLineWith(std::map<std::string, std::string> want) {
  return [want](const std::string& line) {
    const auto fields = parseInputLine(line);
    if (fields.empty()) return false;
    for (const auto& [name, value] : want) {
      const auto it = fields.find(name);
      if (it == fields.end() || it->second != value) return false;
    }
    return true;
  };
}

// Starts the simulator on `port` (0: a free one) and waits until it listens;
// *bound, when given, receives the port it listens on.
std::unique_ptr<ChildProcess> startSim(int port, int* bound = nullptr) {
  auto sim = std::make_unique<ChildProcess>(std::vector<std::string>{
      FIELDBUS_SIM_PATH, "--address", "127.0.0.1", "--port", std::to_string(port), "--print-inputs"});
  const auto listening =
      sim->waitForLine([](const std::string& l) { return l.rfind("listening on", 0) == 0; }, kEventually);
  if (!listening) throw std::runtime_error("simulator did not listen:\n" + sim->output());
  if (bound != nullptr) *bound = std::stoi(listening->substr(listening->rfind(':') + 1));
  return sim;
}

// Sends one command to the simulator and waits for its "ok <word>".
void simCommand(ChildProcess& sim, const std::string& command) {
  const std::size_t from = sim.lineCount();
  ASSERT_TRUE(sim.writeLine(command));
  const std::string word = command.substr(0, command.find(' '));
  ASSERT_TRUE(sim.waitForLine([&](const std::string& l) { return l == "ok " + word; }, kEventually, from))
      << "no answer to '" << command << "':\n"
      << sim.output();
}

// Starts the daemon toward the controller at `controller_port` on a free
// listener port, and a client of it. Throws when the daemon does not listen.
std::unique_ptr<ChildProcess> startDaemon(int controller_port, std::unique_ptr<RpcClient>* rpc) {
  auto daemon = std::make_unique<ChildProcess>(daemonArgv(FIELDBUS_DAEMON_PATH, controller_port));
  const int port = listeningPort(*daemon);
  if (port == 0) throw std::runtime_error("daemon did not listen:\n" + clip(daemon->output()));
  *rpc = std::make_unique<RpcClient>(rpcUrl(port));
  return daemon;
}

// True once the daemon answers "isConnectController" (with whatever value).
bool waitServing(RpcClient& rpc) {
  const auto deadline = std::chrono::steady_clock::now() + kEventually;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      rpc.callBool("isConnectController");
      return true;
    } catch (const std::exception&) {
      // Not listening yet: the daemon is still starting.
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

template <typename Pred>
bool eventually(Pred pred) {
  return test_support::eventually(pred, kEventually, 50ms);
}

// A simulator and a daemon connected to it, with all ranges configured.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = startSim(0, &sim_port_);
    daemon_ = startDaemon(sim_port_, &rpc_);
    ASSERT_TRUE(waitServing(*rpc_)) << clip(daemon_->output());
    ASSERT_TRUE(rpc_->callBool("setExternIORange", 0, 127, 0, 47, 0, 47));
    ASSERT_TRUE(sim_->waitForLine([](const std::string& l) { return l == "started"; }, kEventually))
        << sim_->output() << "\n--- daemon:\n"
        << clip(daemon_->output());
  }

  void TearDown() override {
    if (HasFailure() && daemon_) std::cerr << "--- daemon output:\n" << clip(daemon_->output());
    daemon_.reset();
    sim_.reset();
  }

  std::unique_ptr<RpcClient> rpc_;
  int sim_port_ = 0;  // the controller's port, kept when the simulator restarts
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(E2eTest, ClientWriteReachesController) {
  ASSERT_TRUE(rpc_->callBool("occupyInput", "plc", 1, 5));
  ASSERT_TRUE(rpc_->callBool("setInputIntData", "plc", 5, 42));
  EXPECT_TRUE(sim_->waitForLine(inputLineWith({{"input_int_register5", "42"}}), kEventually))
      << sim_->output();
}

TEST_F(E2eTest, ControllerOutputReachesClient) {
  simCommand(*sim_, "set output_int_register3 77");
  EXPECT_TRUE(eventually([&] { return rpc_->callInt("getOutputIntData", 3) == 77; }));
}

TEST_F(E2eTest, BitWordsSingleBitsAndDoublesTravelBothWays) {
  // Inputs: bits in both words and one single bit register, and a double.
  for (int bit : {0, 5, 31, 40, 100}) {
    ASSERT_TRUE(rpc_->callBool("occupyInput", "plc", 0, bit)) << bit;
    ASSERT_TRUE(rpc_->callBool("setInputBoolData", "plc", bit, true)) << bit;
  }
  ASSERT_TRUE(rpc_->callBool("occupyInput", "plc", 2, 7));
  ASSERT_TRUE(rpc_->callBool("setInputDoubleData", "plc", 7, -1234.5625));
  const std::string word0 = std::to_string((1u << 0) | (1u << 5) | (1u << 31));
  const std::string word1 = std::to_string(1u << (40 - 32));
  EXPECT_TRUE(sim_->waitForLine(inputLineWith({{"input_bit_registers0_to_31", word0},
                                               {"input_bit_registers32_to_63", word1},
                                               {"input_bit_register100", "1"},
                                               {"input_bit_register101", "0"},
                                               {"input_double_register7", "-1234.5625"}}),
                                kEventually))
      << sim_->output();

  // Outputs: a word with its lowest and highest bit, a single bit, a double.
  simCommand(*sim_, "set output_bit_registers0_to_31 2147483649");
  simCommand(*sim_, "set output_bit_register70 1");
  simCommand(*sim_, "set output_double_register1 2.5");
  EXPECT_TRUE(eventually([&] { return rpc_->callDouble("getOutputDoubleData", 1) == 2.5; }));
  EXPECT_TRUE(rpc_->callBool("getOutputBoolData", 0));
  EXPECT_FALSE(rpc_->callBool("getOutputBoolData", 1));
  EXPECT_FALSE(rpc_->callBool("getOutputBoolData", 30));
  EXPECT_TRUE(rpc_->callBool("getOutputBoolData", 31));
  EXPECT_FALSE(rpc_->callBool("getOutputBoolData", 32));
  EXPECT_TRUE(rpc_->callBool("getOutputBoolData", 70));
  EXPECT_FALSE(rpc_->callBool("getOutputBoolData", 71));
}

TEST_F(E2eTest, ReconnectsToRestartedControllerAndKeepsInputs) {
  ASSERT_TRUE(rpc_->callBool("occupyInput", "plc", 1, 5));
  ASSERT_TRUE(rpc_->callBool("setInputIntData", "plc", 5, 42));
  ASSERT_TRUE(sim_->waitForLine(inputLineWith({{"input_int_register5", "42"}}), kEventually));

  sim_->stop();
  sim_.reset();
  // The service keeps answering while the controller is away.
  const auto down_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < down_until) {
    EXPECT_NO_THROW(rpc_->callBool("isConnectController"));
    EXPECT_NO_THROW(rpc_->callInt("getOutputIntData", 0));
    std::this_thread::sleep_for(100ms);
  }

  sim_ = startSim(sim_port_);
  EXPECT_TRUE(sim_->waitForLine([](const std::string& l) { return l == "started"; }, kEventually))
      << sim_->output();
  EXPECT_TRUE(sim_->waitForLine(inputLineWith({{"input_int_register5", "42"}}), kEventually))
      << sim_->output();
  // Occupancy survived too: the holder writes again and the value arrives.
  ASSERT_TRUE(rpc_->callBool("setInputIntData", "plc", 5, 43));
  EXPECT_TRUE(sim_->waitForLine(inputLineWith({{"input_int_register5", "43"}}), kEventually))
      << sim_->output();
  EXPECT_TRUE(rpc_->callBool("isConnectController"));
}

using Members = std::map<std::string, xmlrpc_c::value>;

Members members(const xmlrpc_c::value& v) { return xmlrpc_c::value_struct(v); }
std::vector<xmlrpc_c::value> items(const xmlrpc_c::value& v) {
  return xmlrpc_c::value_array(v).vectorValueValue();
}
int64_t i8(const Members& m, const std::string& name) { return xmlrpc_c::value_i8(m.at(name)); }
bool boolean(const Members& m, const std::string& name) { return xmlrpc_c::value_boolean(m.at(name)); }

// The status and the register image follow the bridge: packages counted both
// ways at the stream's rate, values in both directions with their owner, and
// a lost and rebuilt link.
TEST_F(E2eTest, StatusAndRegisterImageFollowTheBridge) {
  simCommand(*sim_, "set output_int_register3 77");
  ASSERT_TRUE(rpc_->callBool("occupyInput", "plc", 1, 5));
  ASSERT_TRUE(rpc_->callBool("setInputIntData", "plc", 5, 42));
  EXPECT_TRUE(eventually([&] {
    const Members image = members(rpc_->call("getRegisterImage"));
    return xmlrpc_c::value_int(items(members(image.at("output")).at("ints"))[3]) == 77 &&
           xmlrpc_c::value_int(items(members(image.at("input")).at("ints"))[5]) == 42;
  }));
  const std::vector<xmlrpc_c::value> owners = items(members(rpc_->call("getRegisterImage")).at("owners"));
  ASSERT_EQ(1u, owners.size());
  EXPECT_EQ("plc", xmlrpc_c::value_string(members(owners[0]).at("owner")).cvalue());

  // A second of streaming gives a measured rate (the controller streams at
  // 50 Hz) and packages counted both ways.
  std::this_thread::sleep_for(1200ms);
  Members status = members(rpc_->call("getBridgeStatus"));
  EXPECT_TRUE(boolean(status, "linkUp"));
  EXPECT_EQ(2, xmlrpc_c::value_int(status.at("connectionState")));
  EXPECT_EQ(1, xmlrpc_c::value_int(status.at("configState")));
  EXPECT_TRUE(boolean(status, "rangesSet"));
  EXPECT_LT(0, i8(status, "outputPackages"));
  EXPECT_LT(0, i8(status, "inputPackages"));
  const double rate = xmlrpc_c::value_double(status.at("streamRateHz"));
  EXPECT_TRUE(rate > 10.0 && rate < 200.0) << rate;
  EXPECT_LE(0, i8(status, "msSinceLastOutput"));
  EXPECT_EQ(0, i8(status, "linkLosses"));

  sim_->stop();
  sim_.reset();
  EXPECT_TRUE(eventually([&] {
    status = members(rpc_->call("getBridgeStatus"));
    return !boolean(status, "linkUp") && i8(status, "linkLosses") == 1 &&
           xmlrpc_c::value_double(status.at("streamRateHz")) == 0.0;
  }));
  EXPECT_LT(1000, i8(status, "msSinceLastOutput"));
  EXPECT_EQ(0, i8(status, "reconnections"));

  sim_ = startSim(sim_port_);
  EXPECT_TRUE(eventually([&] {
    status = members(rpc_->call("getBridgeStatus"));
    return boolean(status, "linkUp") && i8(status, "reconnections") == 1 &&
           i8(status, "msSinceLastOutput") < 500;
  })) << i8(status, "reconnections");
  EXPECT_EQ(1, i8(status, "linkLosses"));
}

// A listener on a free loopback port; -1 on failure. *port receives the
// port. It keeps the daemon from binding that port, although the daemon sets
// SO_REUSEADDR, and connections to it complete without an accept().
int listenOnFreePort(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(E2eStartup, ExitsWithFailureWhenRpcPortIsTaken) {
  int taken_port = 0;
  const int fd = listenOnFreePort(&taken_port);
  ASSERT_GE(fd, 0);
  const std::string taken = "127.0.0.1:" + std::to_string(taken_port);

  ChildProcess daemon(
      {FIELDBUS_DAEMON_PATH, "--controller", "127.0.0.1:" + std::to_string(unusedPort()), "--listen", taken});
  const auto status = daemon.waitExit(kEventually);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "daemon still runs:\n" << clip(daemon.output());
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << clip(daemon.output());
  EXPECT_NE(WEXITSTATUS(*status), 0);
  daemon.stop();  // reaps the collector, so the output is complete
  EXPECT_NE(daemon.output().find("RPC init fail"), std::string::npos) << clip(daemon.output());
}

// Every listener is bound before the controller is first connected to: a
// daemon whose XML-RPC or Modbus port is taken ends with an ERROR entry and
// status 1, and no connection ever reaches the stand-in controller, a plain
// listener whose queue shows every connection made to it (issue 22).
TEST(E2eStartup, ATakenPortFailsWithoutConnectingToTheController) {
  int controller_port = 0;
  const int controller = listenOnFreePort(&controller_port);
  ASSERT_GE(controller, 0);
  int taken_port = 0;
  const int taken = listenOnFreePort(&taken_port);
  ASSERT_GE(taken, 0);
  const std::string taken_endpoint = "127.0.0.1:" + std::to_string(taken_port);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--listen", taken_endpoint}, "RPC cannot listen on 127.0.0.1 port " + std::to_string(taken_port)},
      {{"--listen", "127.0.0.1:0", "--modbus", taken_endpoint},
       "Modbus TCP cannot listen on " + taken_endpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {FIELDBUS_DAEMON_PATH, "--controller",
                                     "127.0.0.1:" + std::to_string(controller_port)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess daemon(argv);
    const auto status = daemon.waitExit(kEventually);
    ASSERT_TRUE(status.has_value()) << "daemon still runs:\n" << clip(daemon.output());
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n"
                                    << clip(daemon.output());
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    daemon.stop();  // reaps the collector, so the output is complete
    const std::string output = daemon.output();
    EXPECT_NE(output.find("[ERROR] - [\n\n" + c.error), std::string::npos) << clip(output);
    EXPECT_NE(output.find("Fieldbus daemon start fail"), std::string::npos) << clip(output);
    EXPECT_EQ(output.find("connect robot"), std::string::npos) << clip(output);
    // Nothing waits in the stand-in's queue: no connection reached it.
    const int reached = ::accept(controller, nullptr, nullptr);
    EXPECT_LT(reached, 0) << "the daemon connected to the controller";
    if (reached >= 0) ::close(reached);
  }
  ::close(taken);
  ::close(controller);
}

// The start-up log names the controller and the listener chosen, and why;
// SIGTERM or SIGINT leaves one entry saying the daemon stops, and ends it by
// that signal as before.
TEST(E2eStartup, LogSaysWhichControllerAndListenerAndWhy) {
  const std::string port = std::to_string(unusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string controller;
    int signal;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {{"--controller", "127.0.0.1:" + port},
       "Controller 127.0.0.1:" + port + " (option --controller 127.0.0.1:" + port + ")",
       SIGTERM,
       "Fieldbus daemon stops: SIGTERM received"},
      {{"--controller", "localhost:" + port},
       "Controller 127.0.0.1:" + port + " (option --controller localhost:" + port + ")",
       SIGINT,
       "Fieldbus daemon stops: SIGINT (Ctrl-C) received"},
      // No such interface: the loopback controller on the default port.
      {{"--dedicated-interface", "nosuch0"},
       "Controller 127.0.0.1:30004 (local fallback: interface nosuch0 has no IPv4 address)",
       SIGTERM,
       "Fieldbus daemon stops: SIGTERM received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    std::vector<std::string> argv = {FIELDBUS_DAEMON_PATH, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess daemon(argv);
    const int listening = listeningPort(daemon);
    ASSERT_NE(listening, 0) << clip(daemon.output());
    const std::string output = daemon.output();
    EXPECT_NE(output.find("\n\n" + c.controller + "\n\n"), std::string::npos) << clip(output);
    EXPECT_NE(output.find("listening on 127.0.0.1:" + std::to_string(listening) + " (option --listen)"),
              std::string::npos);
    // The signal goes to a daemon whose loop already answers. Sent in the
    // middle of start-up, it was lost in about one run of three under
    // ThreadSanitizer, which defers a signal's handler to the receiving
    // thread's next intercepted call; plain and ASan builds took it every
    // time.
    RpcClient rpc(rpcUrl(listening));
    ASSERT_TRUE(waitServing(rpc)) << clip(daemon.output());

    daemon.signal(c.signal);
    const auto status = daemon.waitExit(kEventually);
    ASSERT_TRUE(status.has_value()) << "daemon still runs:\n" << clip(daemon.output());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;
    daemon.stop();  // reaps the collector, so the output is complete
    const std::vector<LogEntry> stops = entriesOf(parseLogEntries(daemon.output()), "stopOnSignal");
    ASSERT_EQ(stops.size(), 1u) << clip(daemon.output());
    EXPECT_EQ(stops[0], (LogEntry{"INFO", c.stop, "stopOnSignal"}));
  }
}

TEST(E2eStartup, ServesWithoutControllerAndConnectsOnceItAppears) {
  const int controller_port = unusedPort();
  ChildProcess daemon(daemonArgv(FIELDBUS_DAEMON_PATH, controller_port));
  RpcClient rpc(rpcUrl(listeningPort(daemon)));
  ASSERT_TRUE(waitServing(rpc)) << clip(daemon.output());
  EXPECT_TRUE(daemon.waitForText("Robot connect fail", kEventually)) << clip(daemon.output());
  EXPECT_FALSE(rpc.callBool("isConnectController"));
  // The exchange loop, which keeps trying to connect, runs once ranges are set.
  ASSERT_TRUE(rpc.callBool("setExternIORange", 0, 127, 0, 47, 0, 47));

  auto sim = startSim(controller_port);
  EXPECT_TRUE(eventually([&] { return rpc.callBool("isConnectController"); })) << clip(daemon.output());
  EXPECT_TRUE(sim->waitForLine([](const std::string& l) { return l == "started"; }, kEventually))
      << sim->output() << "\n--- daemon:\n"
      << clip(daemon.output());
}

// A controller that takes the connection but never answers the version
// request, while text messages keep the bytes flowing, cannot hold up
// start-up: the attempt fails at its deadline and the service comes up.
TEST(E2eStartup, ServesWhenTheControllerNeverAnswersTheVersionRequest) {
  int controller_port = 0;
  auto sim = startSim(0, &controller_port);
  simCommand(*sim, "mute version 1");
  simCommand(*sim, "chatter 200");
  ChildProcess daemon(daemonArgv(FIELDBUS_DAEMON_PATH, controller_port));
  RpcClient rpc(rpcUrl(listeningPort(daemon)));
  ASSERT_TRUE(waitServing(rpc)) << clip(daemon.output());
  EXPECT_TRUE(daemon.waitForText("RAVIX connect exception socket option cancel: no answer within 1000 ms",
                                 kEventually))
      << clip(daemon.output());
  EXPECT_TRUE(daemon.waitForText("Robot connect fail", kEventually)) << clip(daemon.output());
  // The next attempt is answered, and the exchange runs.
  simCommand(*sim, "chatter 0");
  ASSERT_TRUE(rpc.callBool("setExternIORange", 0, 127, 0, 47, 0, 47));
  EXPECT_TRUE(sim->waitForLine([](const std::string& l) { return l == "started"; }, kEventually))
      << sim->output() << "\n--- daemon:\n"
      << clip(daemon.output());
}

}  // namespace
}  // namespace e2e

}  // namespace fieldbus
