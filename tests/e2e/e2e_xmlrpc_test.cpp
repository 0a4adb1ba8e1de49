// The real fieldbus_daemon's XML-RPC service under hostile bodies and hard
// doubles, between the controller simulator and clients, each on a free
// loopback port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rpc_client.h"
#include "support/child_process.h"
#include "support/daemon_args.h"
#include "support/log_entries.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

// Every wait in these tests gives up after this long and then counts as a failure; a wait whose
// condition holds returns at once, so the bound costs time only when something is wrong.
constexpr auto kEventually = std::chrono::milliseconds(10000);

// The listener port of the daemon the running test started; set by the
// fixture before any exchange.
int g_daemon_port = 0;

// One HTTP exchange on a fresh loopback connection: sends `request` and reads
// until the daemon closes or a 5 s deadline for the whole answer passes.
std::string exchange(const std::string& request) {
  // When no socket can be made, the empty answer makes every later find() in the caller miss, so
  // the test fails on its expectations and does not crash.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port comes from g_daemon_port, so exchange() only reaches the daemon after SetUp has
  // stored it.
  address.sin_port = htons(static_cast<uint16_t>(g_daemon_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // When connect fails, nothing is sent and the empty response is returned.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    // The daemon may answer (and close) before the whole of a large body is
    // sent; a failed send then is no failure of the test.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // One deadline covers the whole answer, not each read, so a daemon trickling bytes cannot
    // stretch the exchange past 5 s.
    const auto deadline = Clock::now() + 5s;
    char buffer[4096];
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The timeout is the milliseconds left plus one, so a remainder truncated to 0 ms still
      // waits briefly; a timeout or a poll error ends the read with whatever has arrived.
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) break;
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      // recv returning 0 means the daemon closed the connection, and a negative value means an
      // error; either one ends the answer.
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

std::string post(const std::string& body) {
  // Content-Length is the body's byte count, so a 100-byte body gives "Content-Length: 100". An
  // HTTP/1.0 request without keep-alive lets the answer end when the daemon closes, which is what
  // exchange() reads until.
  return exchange("POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

// These helpers do no escaping, so a caller can put raw markup or an entity reference such as
// "&a9;" into a value.
std::string value(const std::string& inner) { return "<value>" + inner + "</value>"; }
std::string str(const std::string& text) { return value("<string>" + text + "</string>"); }
std::string num(int number) { return value("<int>" + std::to_string(number) + "</int>"); }

// The name and the params go in as given, so each param must already be a <value> element; an
// empty list gives "<params></params>".
std::string call(const std::string& name, const std::vector<std::string>& params = {}) {
  std::string body = "<?xml version=\"1.0\"?><methodCall><methodName>" + name + "</methodName><params>";
  for (const std::string& p : params) body += "<param>" + p + "</param>";
  return body + "</params></methodCall>";
}

// Each array item is a struct with only a methodName member and no params, so multicallOf(2, "m")
// gives an array of two such structs.
std::string multicallOf(int calls, const std::string& method) {
  std::string items;
  for (int i = 0; i < calls; ++i) {
    items += value("<struct><member><name>methodName</name>" + str(method) + "</member></struct>");
  }
  return call("system.multicall", {value("<array><data>" + items + "</data></array>")});
}

// "input t_us=1 a=2 ..." holds every name=value given.
bool inputLineHolds(const std::string& line, const std::vector<std::string>& fields) {
  if (line.rfind("input ", 0) != 0) return false;
  // The trailing space, with the space that precedes each field, makes a field match only a whole
  // token: " a=1 " is found in "input t_us=1 a=1 " but not in "input t_us=1 a=12 ".
  const std::string padded = line + " ";
  for (const std::string& field : fields) {
    if (padded.find(" " + field + " ") == std::string::npos) return false;
  }
  return true;
}

// Seventeen significant digits are enough for strtod to give back the same double; 0.1 prints as
// 0.10000000000000001.
std::string printed(double number) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.17g", number);
  return text;
}

// Polls pred every 50 ms until kEventually passes, then calls it once more, so a condition that
// became true during the last sleep still counts.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = Clock::now() + kEventually;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Comparing the bits tells -0.0 from 0.0, which == treats as equal.
uint64_t bitsOf(double number) {
  uint64_t bits;
  std::memcpy(&bits, &number, sizeof(bits));
  return bits;
}

// A simulator and a daemon connected to it, with all ranges configured.
class XmlRpcE2eTest : public ::testing::Test {
 protected:
  // The simulator starts on port 0 and so picks a free port; it must listen before the daemon can
  // be told where the controller is.
  void SetUp() override {
    sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        FIELDBUS_SIM_PATH, "--address", "127.0.0.1", "--port", "0", "--print-inputs"});
    const auto listening =
        sim_->waitForLine([](const std::string& l) { return l.rfind("listening on", 0) == 0; }, kEventually);
    ASSERT_TRUE(listening);
    const int sim_port = std::stoi(listening->substr(listening->rfind(':') + 1));
    daemon_ = std::make_unique<ChildProcess>(test_support::daemonArgv(FIELDBUS_DAEMON_PATH, sim_port));
    // A result of 0 means the daemon reported no listener, and the next line stops the test.
    g_daemon_port = test_support::listeningPort(*daemon_);
    ASSERT_NE(g_daemon_port, 0) << daemon_->output();
    rpc_ = std::make_unique<e2e::RpcClient>(test_support::rpcUrl(g_daemon_port));
    const auto deadline = Clock::now() + kEventually;
    bool serving = false;
    // Any exception from the call means the service does not answer yet; the loop retries every 50
    // ms until the deadline.
    while (!serving && Clock::now() < deadline) {
      try {
        rpc_->callBool("isConnectController");
        serving = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);  // still starting
      }
    }
    ASSERT_TRUE(serving) << daemon_->output();
    // The simulator prints "started" once the daemon's exchange with it is running, so each test
    // begins with the stream already running.
    ASSERT_TRUE(rpc_->callBool("setExternIORange", 0, 127, 0, 47, 0, 47));
    ASSERT_TRUE(sim_->waitForLine([](const std::string& l) { return l == "started"; }, kEventually));
  }

  void TearDown() override {
    // The output is cut to its first 20000 characters.
    if (HasFailure() && daemon_) std::cerr << "--- daemon output:\n" << daemon_->output().substr(0, 20000);
    // Each reset runs the ChildProcess destructor, which stops and reaps that child; the daemon
    // goes before the simulator.
    daemon_.reset();
    sim_.reset();
  }

  void simCommand(const std::string& command) {
    // The line count is taken before the write, so an "ok" line left over from an earlier command
    // cannot satisfy this wait.
    const std::size_t from = sim_->lineCount();
    ASSERT_TRUE(sim_->writeLine(command));
    // The expected answer uses the first word, so "set output_double_register0 0x1p+0" waits for
    // "ok set".
    const std::string word = command.substr(0, command.find(' '));
    ASSERT_TRUE(sim_->waitForLine([&](const std::string& l) { return l == "ok " + word; }, kEventually, from))
        << command;
  }

  std::unique_ptr<e2e::RpcClient> rpc_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(XmlRpcE2eTest, HostileBodiesAreFaultsAndTheDaemonServesOn) {
  // 8184 opening "<a>" tags of 3 bytes each give 24552 bytes, plus the 12 bytes of "<methodCall>",
  // and none of them is closed.
  std::string unclosed = "<methodCall>";
  for (int i = 0; i < 8184; ++i) unclosed += "<a>";
  std::string arrays, arrays_end, structs, structs_end;
  // Far deeper than the reader takes, inside the 64 KiB a body may have.
  for (int i = 0; i < 800; ++i) {
    // An array level takes 20 + 23 bytes and a struct level 37 + 26, so 800 levels come to 34400
    // and 50400 bytes.
    arrays += "<value><array><data>";
    arrays_end += "</data></array></value>";
    structs += "<value><struct><member><name>m</name>";
    structs_end += "</member></struct></value>";
  }
  // a0 is 10 characters and each later entity refers to the one before it 10 times, so "&a9;"
  // would expand to 10^10 characters.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a0 \"xxxxxxxxxx\">";
  for (int level = 1; level <= 9; ++level) {
    laughs += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&a" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><methodCall><methodName>occupyInput</methodName><params><param>" + str("&a9;") +
            "</param></params></methodCall>";
  std::string utf16;
  // Each character is followed by a zero byte, which is the little-endian UTF-16 form of ASCII
  // text; the loop over the std::string adds no terminating NUL.
  for (char c : "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><!DOCTYPE m []>" + call("isInputInUse")) {
    utf16 += c;
    utf16 += '\0';
  }
  // The deep cases append nested values to this prefix; the "unclosed arrays" case never closes
  // them.
  const std::string deep_param = "<methodCall><methodName>getOutputIntData</methodName><params><param>";
  struct Case {
    const char* what;
    std::string body;
    int code;
  };
  const Case cases[] = {
      {"i8 x", call("getOutputIntData", {value("<i8>x</i8>")}), -503},
      {"i8 5x", call("setInputIntData", {str("plc"), num(1), value("<i8>5x</i8>")}), -503},
      {"i8 -", call("occupyInput", {value("<i8>-</i8>")}), -503},
      {"i8 past 64 bits", call("getOutputIntData", {value("<i8>99999999999999999999</i8>")}), -503},
      {"8184 unclosed elements", unclosed, -503},
      {"arrays 800 deep", deep_param + arrays + arrays_end + "</param></params></methodCall>", -509},
      {"structs 800 deep", deep_param + structs + structs_end + "</param></params></methodCall>", -509},
      {"unclosed arrays", deep_param + arrays, -509},
      {"entity expansion", laughs, -507},
      {"UTF-16 document type", utf16, -507},
      {"not XML", "\x01\x02garbage<<<", -503},
      {"truncated", call("isInputInUse").substr(0, 40), -503},
      {"NaN double", call("setInputDoubleData", {str("plc"), num(0), value("<double>nan</double>")}), -503},
      {"unknown method", call("shutdown"), -506},
      {"wrong type", call("getOutputIntData", {str("1")}), -501},
      {"owner name of 257 bytes", call("occupyInput", {str(std::string(257, 'o')), num(1), num(1)}), -501},
      {"index past the count", call("getOutputIntData", {num(48)}), -500},
      {"65 calls in one multicall", multicallOf(65, "isInputInUse"), -509},
  };
  const auto start = Clock::now();
  // For each body, the answer must be a 200 whose XML carries the expected faultCode. A normal
  // call must then still get its boolean answer, which is false here, showing that the daemon
  // serves on.
  for (const Case& c : cases) {
    const std::string response = post(c.body);
    EXPECT_NE(std::string::npos, response.find("HTTP/1.1 200")) << c.what << ": " << response.substr(0, 200);
    EXPECT_NE(std::string::npos, response.find("<name>faultCode</name><value><i4>" + std::to_string(c.code)))
        << c.what << ": " << response;
    EXPECT_TRUE(rpc_->callBool("setExternIORange", 0, 1, 0, 1, 0, 1) == false) << "after " << c.what;
  }
  // A body declared larger than the limit is refused unread.
  const std::string oversized =
      exchange("POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: 600000\r\n\r\n" +
               call("isInputInUse"));
  EXPECT_NE(std::string::npos, oversized.find(" 413")) << oversized;
  // The time taken by the burst is used below to bound how many refusal entries it may log.
  const double burst_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The +1 counts the oversized request, which is not in cases.
  std::printf("[ figure ] %zu hostile bodies answered in %.2f s\n", std::size(cases) + 1, burst_seconds);

  // Clients dropping kept-alive connections with a reset.
  for (int i = 0; i < 20; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_daemon_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const std::string body = call("isInputInUse");
    // Without "Connection: close", an HTTP/1.1 request leaves the connection kept alive after the
    // answer.
    const std::string request =
        "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) recv(fd, buffer, sizeof(buffer), 0);
    // SO_LINGER turned on with a zero timeout makes close() send a reset rather than the usual
    // orderly shutdown.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
  }

  // One more refusal after a quiet second is logged with the number left out.
  std::this_thread::sleep_for(1100ms);
  // This is an unknown method, so it is refused. After more than a second without a logged
  // refusal, its entry is expected to report how many refusals were left out.
  post(call("shutdown"));
  EXPECT_TRUE(daemon_->waitForText("more since the last entry, not logged", kEventually));
  // With a 0 ms timeout, waitExit returns nothing while the child still runs, so this checks that
  // the daemon has not ended.
  EXPECT_FALSE(daemon_->waitExit(0ms).has_value()) << "the daemon ended";
  EXPECT_TRUE(rpc_->callBool("isConnectController"));

  // Every byte on standard output belongs to a log entry, and the burst wrote
  // one refusal entry per second at most. The clients' mistakes are WARNING
  // entries: none of them is an ERROR, which is kept for the daemon's faults.
  std::this_thread::sleep_for(200ms);
  // After the short pause, the output gets its last entries before parsing. Text that belongs to
  // no entry shows up with the level "?".
  const std::vector<LogEntry> entries = parseLogEntries(daemon_->output());
  int refusals = 0;
  for (const LogEntry& entry : entries) {
    EXPECT_NE("?", entry.level) << "stray output: " << entry.message;
    EXPECT_NE("ERROR", entry.level) << entry;
    if (entry.message.rfind("RPC refused a request", 0) == 0) {
      ++refusals;
      EXPECT_EQ("WARNING", entry.level) << entry;
    }
  }
  EXPECT_GE(refusals, 2);
  // The cast truncates: a burst of 0.4 s allows at most 3 refusal entries, and one of 1.7 s allows
  // 4.
  EXPECT_LE(refusals, static_cast<int>(burst_seconds) + 3);
}

TEST_F(XmlRpcE2eTest, HardDoublesCrossBothWaysWithXmlrpcCsClient) {
  // The values include -0.0, subnormals (DBL_TRUE_MIN, 5e-310), DBL_MIN, ±DBL_MAX and decimals
  // that have no short exact form.
  const double values[] = {
      0.1,
      1.0000000000000002,
      437934.28060177015,
      -0.0,
      DBL_TRUE_MIN,
      DBL_MIN,
      5e-310,
      DBL_MAX,
      -DBL_MAX,
      1e16,
      1e-05,
      0.30000000000000004,
      1e23,
      123456789.12345679,
      -2.5,
      9007199254740993.0,
  };
  constexpr int kCount = static_cast<int>(std::size(values));

  // Robot to client: the daemon writes the exact shortest plain decimal, and
  // xmlrpc-c's client reads it (with its own, not correctly rounded, reader).
  for (int i = 0; i < kCount; ++i) {
    char hex[64];
    // "%a" prints the double's exact bits in hexadecimal, so the simulator receives each value
    // with no decimal rounding.
    std::snprintf(hex, sizeof(hex), "%a", values[i]);  // exact, also for subnormals
    simCommand("set output_double_register" + std::to_string(i) + " " + hex);
  }
  const int last = kCount - 1;
  // Output registers are set in order, so the test waits for the last one to read back exactly
  // before checking all of them.
  ASSERT_TRUE(eventually([&] { return rpc_->callDouble("getOutputDoubleData", last) == values[last]; }));
  for (int i = 0; i < kCount; ++i) {
    // A raw HTTP post shows the daemon's digits as they go on the wire, before xmlrpc-c parses
    // them.
    const std::string raw = post(call("getOutputDoubleData", {num(i)}));
    const std::string text = xmlrpc_wire::formatDouble(values[i]);
    EXPECT_NE(std::string::npos, raw.find("<double>" + text + "</double>")) << printed(values[i]) << raw;
    EXPECT_EQ(std::string::npos, text.find_first_of("eE"));
    // The text must carry no exponent and must read back through strtod to the very same bits.
    EXPECT_EQ(bitsOf(values[i]), bitsOf(std::strtod(text.c_str(), nullptr))) << text;
    const double read = rpc_->callDouble("getOutputDoubleData", i);
    // The client's reader is held only to a relative error of 1e-13. The absolute 1e-300 lets -0.0
    // and subnormals pass, where the relative bound is near zero.
    EXPECT_LE(std::fabs(read - values[i]), std::fabs(values[i]) * 1e-13 + 1e-300) << printed(values[i]);
  }

  // Client to robot: whatever digits xmlrpc-c's client writes arrive
  // correctly rounded (its own writer keeps 15 to 17 of them).
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(rpc_->callBool("occupyInput", "plc", 2, i));
    ASSERT_TRUE(rpc_->callBool("setInputDoubleData", "plc", i, values[i])) << printed(values[i]);
    // The value is serialised with xmlrpc-c's C API to get the digits its client writes. The
    // value, the block and the env are released afterwards.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block* block = xmlrpc_mem_block_new(&env, 0);
    xmlrpc_value* number = xmlrpc_double_new(&env, values[i]);
    xmlrpc_serialize_value(&env, block, number);
    const std::string written(static_cast<const char*>(xmlrpc_mem_block_contents(block)),
                              xmlrpc_mem_block_size(block));
    xmlrpc_DECREF(number);
    xmlrpc_mem_block_free(block);
    xmlrpc_env_clean(&env);
    // The 8 is the length of "<double>"; the digits lie between the opening and closing tags.
    const size_t open = written.find("<double>") + 8;
    const std::string digits = written.substr(open, written.find("</double>") - open);
    // The expected field is the correctly rounded reading of those digits, printed with "%.17g".
    expected.push_back("input_double_register" + std::to_string(i) + "=" +
                       printed(std::strtod(digits.c_str(), nullptr)));
  }
  // One input line must hold all 16 fields at once; on failure only the last 4000 characters are
  // shown.
  EXPECT_TRUE(
      sim_->waitForLine([&](const std::string& l) { return inputLineHolds(l, expected); }, kEventually))
      << sim_->output().substr(sim_->output().size() > 4000 ? sim_->output().size() - 4000 : 0);
}

TEST_F(XmlRpcE2eTest, HeldConnectionsLeaveCallsAnswered) {
  // One client holds 200 connections open without sending a request and
  // opens a new one whenever the daemon drops one.
  constexpr int kHeld = 200;
  std::atomic<bool> stop{false};
  std::thread holder([&stop] {
    std::vector<int> fds(kHeld, -1);
    // A non-blocking connect returns at once, so the 200 connections are opened without waiting
    // for each one to complete.
    const auto open_one = [] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(g_daemon_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      return fd;
    };
    for (int& fd : fds) fd = open_one();
    // The 8 s cap ends the holder even when the test body stops early and never sets stop.
    const auto end = Clock::now() + 8s;  // bounded even if the test body fails
    while (!stop && Clock::now() < end) {
      std::vector<pollfd> polls;
      // The held connections never send anything, so any readiness means the daemon answered or
      // dropped the connection. That connection is closed and replaced, which keeps 200 open.
      for (int fd : fds) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
      // The 20 ms timeout lets the loop see stop and the deadline soon after either changes.
      poll(polls.data(), polls.size(), 20);
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
          close(fds[i]);
          fds[i] = open_one();
        }
      }
    }
    for (int fd : fds) close(fd);
  });
  // The 500 ms pause lets the connections be opened before the daemon is measured.
  std::this_thread::sleep_for(500ms);
  // /proc/<pid>/status gives the daemon's resident memory (VmRSS) and its thread count; both are
  // printed as figures and not checked.
  std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
  std::string line, memory, threads;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) memory = line;
    if (line.rfind("Threads:", 0) == 0) threads = line;
  }
  std::printf("[ figure ] daemon with 200 held connections: %s, %s\n", memory.c_str(), threads.c_str());
  double worst_ms = 0;
  // Twenty calls spaced 200 ms apart take about 4 s, which falls inside the holder's 8 s.
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    EXPECT_NO_THROW(rpc_->callBool("isConnectController"));
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(200ms);
  }
  // Setting stop and joining the holder makes it close all its sockets before the fixture's
  // TearDown stops the daemon.
  stop = true;
  holder.join();
  std::printf("[ figure ] 200 held connections: slowest of 20 calls answered in %.1f ms\n", worst_ms);
}

}  // namespace

}  // namespace fieldbus
