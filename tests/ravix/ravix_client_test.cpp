// The protocol client against a scripted controller on loopback: exact request
// bytes, answers split or mixed with other frames, catching up with buffered
// data packages, the read time-out, malformed frames and use without a socket.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Ravix/RavixClientInterface.h"
#include "Ravix/RavixRecipeInternal.h"
#include "VantirException.h"
#include "scripted_peer.h"
#include "support/polling.h"

namespace fieldbus {

namespace {

using namespace VANTIR;
using ravix_test::Bytes;
using ravix_test::bytesOf;
using ravix_test::concat;
using ravix_test::frame;
using ravix_test::ScriptedPeer;
using Code = VantirException::Code;
using Step = ScriptedPeer::Step;

// Frame type codes. Each frame is a two-byte length that counts the whole frame, then this type
// byte, then the payload.
constexpr uint8_t kVersion = 86;
constexpr uint8_t kControllerVersion = 118;
constexpr uint8_t kSetupOutputs = 79;
constexpr uint8_t kSetupInputs = 73;
constexpr uint8_t kStart = 83;
constexpr uint8_t kPause = 80;
constexpr uint8_t kData = 85;
constexpr uint8_t kText = 77;

// A bare request has length 3. The negotiate request has length 5 and carries the protocol version
// in two bytes, most significant first, so version 1 goes out as 0, 1.
const Bytes kStartRequest = {0, 3, kStart};
const Bytes kPauseRequest = {0, 3, kPause};
const Bytes kNegotiateRequest = {0, 5, kVersion, 0, 1};

// Started is checked first, so a started client never reads as merely connected.
std::string stateOf(RavixClientInterface& client) {
  if (client.isStarted()) return "started";
  return client.isConnected() ? "connected" : "disconnected";
}

// The code of the VantirException that `call` throws; fails the test when it
// throws nothing.
Code codeOf(const std::function<void()>& call) {
  // An exception of any other type passes through and fails the test on its own.
  try {
    call();
  } catch (const VantirException& error) {
    return error.exception_code_;
  }
  // SUCCESS is returned only here, so a caller expecting an error code fails a second time.
  ADD_FAILURE() << "no VantirException";
  return Code::SUCCESS;
}

// Whether the VantirException that `call` throws leaves the link intact.
bool intactAfter(const std::function<void()>& call) {
  try {
    call();
  } catch (const VantirException& error) {
    // link_intact_ tells whether the connection may still be used after the failure.
    return error.link_intact_;
  }
  ADD_FAILURE() << "no VantirException";
  return false;
}

// A one-INT32 recipe with `id`, as a set-up answer would complete it.
RavixRecipeSharedPtr int32Recipe(uint8_t id) {
  auto recipe = std::make_shared<RavixRecipeInternal>(std::vector<std::string>{"v"});
  // The answer frame holds the id and the type list "INT32". The recipe's value starts at 0, which
  // the malformed cases check after a failed receive.
  const Bytes answer = frame(kSetupOutputs, concat({{id}, bytesOf("INT32")}));
  recipe->parserTypePackage(static_cast<int>(answer.size()), answer);
  return recipe;
}

// The payload is the id, then the value in four bytes, most significant first, so any value up to
// 255 sits in the last byte; with the 3-byte header the frame is 8 bytes.
Bytes int32Package(uint8_t id, uint8_t value) { return frame(kData, {id, 0, 0, 0, value}); }

int32_t valueOf(const RavixRecipeSharedPtr& recipe) {
  // Starts at -1, so a getValue that writes nothing shows.
  int32_t value = -1;
  recipe->getValue("v", value);
  return value;
}

class RavixClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // finish() returns each script step the peer found broken, such as bytes that differed from an
    // expect; each becomes a failure.
    for (const std::string& error : peer_.finish()) ADD_FAILURE() << "peer: " << error;
  }

  // Starts the peer with `script` behind an accept and connects the client.
  void connectWith(std::vector<Step> script) {
    // Every script begins with the accept that the client's connect needs.
    script.insert(script.begin(), ScriptedPeer::accept());
    peer_.run(std::move(script));
    client_.connect("127.0.0.1", peer_.port());
    ASSERT_EQ(stateOf(client_), "connected");
  }

  ScriptedPeer peer_;
  RavixClientInterface client_;
};

struct RequestCase {
  const char* name;
  std::vector<Step> script;
  std::function<std::string(RavixClientInterface&)> call;
  // Results are given as text, so one table holds ids, flags and version strings alike.
  std::string observed;
};

TEST(RavixClientRequests, BytesOnTheWireAndAnswers) {
  // The 8 bytes the output set-up request must carry for the frequency 50.0, ahead of the names.
  const Bytes frequency_50 = {0x40, 0x49, 0, 0, 0, 0, 0, 0};
  // The controller version answer holds four 4-byte numbers, most significant byte first; the last
  // is 0, 0, 1, 0, so the text ends in 256.
  const std::vector<RequestCase> cases = {
      {"version accepted",
       {ScriptedPeer::expect(kNegotiateRequest), ScriptedPeer::send(frame(kVersion, {1}))},
       [](RavixClientInterface& c) { return std::to_string(c.negotiateProtocolVersion(1)); },
       "1"},
      {"version refused",
       {ScriptedPeer::expect({0, 5, kVersion, 0x01, 0x02}), ScriptedPeer::send(frame(kVersion, {0}))},
       [](RavixClientInterface& c) { return std::to_string(c.negotiateProtocolVersion(0x0102)); },
       "0"},
      {"controller version",
       {ScriptedPeer::expect({0, 3, kControllerVersion}),
        ScriptedPeer::send(frame(kControllerVersion, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 1, 0}))},
       [](RavixClientInterface& c) { return c.getControllerVersion().toString(); },
       "1.2.3.256"},
      {"input set-up, one name",
       {ScriptedPeer::expect(frame(kSetupInputs, bytesOf("a"))),
        ScriptedPeer::send(frame(kSetupInputs, concat({{5}, bytesOf("INT32")})))},
       [](RavixClientInterface& c) { return std::to_string(c.setupInputRecipe({"a"})->getID()); },
       "5"},
      {"input set-up, two names",
       {ScriptedPeer::expect(frame(kSetupInputs, bytesOf("ab,c"))),
        ScriptedPeer::send(frame(kSetupInputs, concat({{6}, bytesOf("INT32,BOOL")})))},
       [](RavixClientInterface& c) {
         // Several names go out joined by commas, as "ab,c", and the answer lists as many types.
         return std::to_string(c.setupInputRecipe({"ab", "c"})->getID());
       },
       "6"},
      {"output set-up",
       {ScriptedPeer::expect(frame(kSetupOutputs, concat({frequency_50, bytesOf("x,y")}))),
        ScriptedPeer::send(frame(kSetupOutputs, concat({{9}, bytesOf("DOUBLE,UINT32")})))},
       [](RavixClientInterface& c) {
         return std::to_string(c.setupOutputRecipe({"x", "y"}, 50.0)->getID());
       },
       "9"},
      {"start accepted",
       {ScriptedPeer::expect(kStartRequest), ScriptedPeer::send(frame(kStart, {1}))},
       [](RavixClientInterface& c) {
         // The answer's flag is returned; with 1 the client counts as started, while with 0 (the
         // next case) it stays connected.
         const bool accepted = c.start();
         return std::to_string(accepted) + " " + stateOf(c);
       },
       "1 started"},
      {"start refused",
       {ScriptedPeer::expect(kStartRequest), ScriptedPeer::send(frame(kStart, {0}))},
       [](RavixClientInterface& c) {
         const bool accepted = c.start();
         return std::to_string(accepted) + " " + stateOf(c);
       },
       "0 connected"},
      {"pause accepted counts as connected",
       {ScriptedPeer::expect(kStartRequest), ScriptedPeer::send(frame(kStart, {1})),
        ScriptedPeer::expect(kPauseRequest), ScriptedPeer::send(frame(kPause, {2}))},
       [](RavixClientInterface& c) {
         c.start();
         // A pause answer with flag 2 still counts as accepted, and the client falls back from
         // started to connected.
         const bool accepted = c.pause();
         return std::to_string(accepted) + " " + stateOf(c);
       },
       "1 connected"},
      {"send packs the recipe",
       {ScriptedPeer::expect(frame(kSetupInputs, bytesOf("a,b"))),
        ScriptedPeer::send(frame(kSetupInputs, concat({{4}, bytesOf("INT32,BOOL")}))),
        ScriptedPeer::expect(frame(kData, {4, 0xFF, 0xFF, 0xFF, 0xFE, 1}))},
       [](RavixClientInterface& c) {
         RavixRecipeSharedPtr recipe = c.setupInputRecipe({"a", "b"});
         // The data frame carries id 4, then -2 as FF FF FF FE, then 1 for true, in the order of
         // the set-up names.
         recipe->setValue("a", -2);
         recipe->setValue("b", true);
         c.send(recipe);
         return std::string("sent");
       },
       "sent"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer and client, so no case sees another's leftover bytes or state.
    ScriptedPeer peer;
    std::vector<Step> script = c.script;
    script.insert(script.begin(), ScriptedPeer::accept());
    peer.run(script);
    RavixClientInterface client;
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(c.call(client), c.observed);
    for (const std::string& error : peer.finish()) ADD_FAILURE() << "peer: " << error;
  }
}

TEST_F(RavixClientTest, AnswerSplitAcrossReadsIsCompleted) {
  // The length 0, 4 comes first and the type and flag 50 ms later; start keeps reading until all
  // four bytes of the frame are there.
  connectWith({ScriptedPeer::expect(kStartRequest), ScriptedPeer::send({0, 4}), ScriptedPeer::sleepMs(50),
               ScriptedPeer::send({kStart, 1})});
  EXPECT_TRUE(client_.start());
}

TEST_F(RavixClientTest, OtherFramesAreDroppedWhileWaitingForAnAnswer) {
  connectWith(
      {ScriptedPeer::expect(kPauseRequest),
       ScriptedPeer::send(concat({int32Package(1, 5), frame(kText, bytesOf("hello")), int32Package(1, 6)})),
       ScriptedPeer::sleepMs(20), ScriptedPeer::send(concat({int32Package(1, 7), frame(kPause, {1})}))});
  EXPECT_TRUE(client_.pause());
  EXPECT_EQ(stateOf(client_), "connected");
}

TEST_F(RavixClientTest, ReadNewestCatchesUpUntilAnotherFrameType) {
  RavixRecipeSharedPtr recipe = int32Recipe(1);
  // The first two packages arrive together; the rest wait behind the gate, so each receive sees a
  // known set.
  connectWith({ScriptedPeer::send(concat({int32Package(1, 10), int32Package(1, 20)})),
               ScriptedPeer::waitGate(),
               ScriptedPeer::send(
                   concat({int32Package(1, 30), frame(kText, bytesOf("note")), int32Package(1, 40)}))});

  // With true, the receive keeps taking packages while they are at hand: 10, then 20, so 20 is
  // left.
  EXPECT_TRUE(client_.receiveData(recipe, true));
  EXPECT_EQ(valueOf(recipe), 20);

  peer_.openGate();
  // After the gate it takes 30 and stops at the text message, leaving the package of 40 in the
  // buffer.
  EXPECT_TRUE(client_.receiveData(recipe, true));
  EXPECT_EQ(valueOf(recipe), 30);

  // The package behind the text message is complete in the buffer, but every
  // receive begins with a read; the silent peer makes it time out.
  EXPECT_EQ(codeOf([&] { client_.receiveData(recipe, true); }), Code::SOCKET_OPT_CANCEL);
  // The time-out drops the connection and the recipe keeps its last value; the next receive then
  // finds no socket.
  EXPECT_EQ(stateOf(client_), "disconnected");
  EXPECT_EQ(valueOf(recipe), 30);
  EXPECT_FALSE(client_.isReadAvailable());
  EXPECT_EQ(codeOf([&] { client_.receiveData(recipe, true); }), Code::SOCKET_FAIL);
}

TEST_F(RavixClientTest, WorksAgainAfterReconnectingFromATimeOut) {
  // The peer reads the start request and gives no answer until the gate opens; then it accepts a
  // second connection.
  connectWith({ScriptedPeer::expect(kStartRequest), ScriptedPeer::waitGate(), ScriptedPeer::accept(),
               ScriptedPeer::expect(kNegotiateRequest), ScriptedPeer::send(frame(kVersion, {1}))});
  EXPECT_EQ(codeOf([&] { client_.start(); }), Code::SOCKET_OPT_CANCEL);
  EXPECT_EQ(stateOf(client_), "disconnected");
  peer_.openGate();
  // A new connect on the same object works as if the timed-out connection had never been.
  client_.connect("127.0.0.1", peer_.port());
  EXPECT_TRUE(client_.negotiateProtocolVersion(1));
}

TEST_F(RavixClientTest, PackagesForNoGivenRecipeAreConsumed) {
  RavixRecipeSharedPtr first = int32Recipe(1);
  RavixRecipeSharedPtr second = int32Recipe(2);
  // Each later package waits behind the gate, so one arrives for each receive.
  connectWith({ScriptedPeer::send(int32Package(9, 1)), ScriptedPeer::waitGate(),
               ScriptedPeer::send(int32Package(9, 1)), ScriptedPeer::waitGate(),
               ScriptedPeer::send(int32Package(2, 3)), ScriptedPeer::waitGate(),
               ScriptedPeer::send(int32Package(2, 4))});
  // A package of id 9 matches neither recipe, so the list form returns -1.
  EXPECT_EQ(client_.receiveData({first, second}, false), -1);
  peer_.openGate();
  // The single-recipe form returns false for the second package of id 9.
  EXPECT_FALSE(client_.receiveData(first, false));
  peer_.openGate();
  // The package of id 2 fills second, and the call returns 2.
  EXPECT_EQ(client_.receiveData({first, second}, false), 2);
  EXPECT_EQ(valueOf(second), 3);
  // An empty entry ends the search.
  peer_.openGate();
  // The null entry stops the search before second, so the package of value 4 sets neither recipe
  // and first keeps its initial 0.
  EXPECT_EQ(client_.receiveData({first, nullptr, second}, false), -1);
  EXPECT_EQ(valueOf(second), 3);
  EXPECT_EQ(valueOf(first), 0);
}

TEST_F(RavixClientTest, DisconnectPausesAStartedClientFirst) {
  // disconnect on a started client sends the pause request and reads its answer before closing;
  // expectClosed has the peer see the close.
  connectWith({ScriptedPeer::expect(kStartRequest), ScriptedPeer::send(frame(kStart, {1})),
               ScriptedPeer::expect(kPauseRequest), ScriptedPeer::send(frame(kPause, {1})),
               ScriptedPeer::expectClosed()});
  ASSERT_TRUE(client_.start());
  client_.disconnect();
  EXPECT_EQ(stateOf(client_), "disconnected");

  RavixClientInterface never_connected;
  // Disconnecting a client that never connected raises nothing.
  never_connected.disconnect();
  EXPECT_EQ(stateOf(never_connected), "disconnected");
}

struct MalformedCase {
  const char* name;
  Bytes answer;
  std::function<void(RavixClientInterface&, RavixRecipeSharedPtr&)> call;
  Code code;
};

// Each malformed answer raises its code without hanging; the client then works
// again after a reconnect.
TEST(RavixClientMalformed, RaisesAndRecoversAfterReconnect) {
  const auto start = [](RavixClientInterface& c, RavixRecipeSharedPtr&) { c.start(); };
  const auto receive = [](RavixClientInterface& c, RavixRecipeSharedPtr& r) { c.receiveData(r, true); };
  const auto receive_list = [](RavixClientInterface& c, RavixRecipeSharedPtr& r) {
    c.receiveData({r}, false);
  };
  // Length fields of 2 and 0 are below the 3-byte header. Answers without their flag or id, a
  // controller version of 15 bytes where the good answer has 16, and a package one byte short of
  // its INT32 are each refused with the code given.
  const std::vector<MalformedCase> cases = {
      {"length field 2", {0, 2, kStart, 0, 4, kStart, 1}, start, Code::SOCKET_FAIL},
      {"length field 0", {0, 0, kStart, 1}, start, Code::SOCKET_FAIL},
      {"start answer without flag", frame(kStart), start, Code::SOCKET_FAIL},
      {"pause answer without flag", frame(kPause),
       [](RavixClientInterface& c, RavixRecipeSharedPtr&) { c.pause(); }, Code::SOCKET_FAIL},
      {"version answer without flag", frame(kVersion),
       [](RavixClientInterface& c, RavixRecipeSharedPtr&) { c.negotiateProtocolVersion(1); },
       Code::SOCKET_FAIL},
      {"controller version of 15 bytes", frame(kControllerVersion, Bytes(15, 1)),
       [](RavixClientInterface& c, RavixRecipeSharedPtr&) { c.getControllerVersion(); }, Code::SOCKET_FAIL},
      {"set-up answer without id", frame(kSetupInputs),
       [](RavixClientInterface& c, RavixRecipeSharedPtr&) { c.setupInputRecipe({"a"}); },
       Code::RAVIX_RECIPE_PARSER_FAIL},
      {"data package without id", frame(kData), receive, Code::RAVIX_RECIPE_PARSER_FAIL},
      {"data package without id, list form", frame(kData), receive_list, Code::RAVIX_RECIPE_PARSER_FAIL},
      {"data package one byte short", frame(kData, {1, 0, 0, 0}), receive, Code::RAVIX_RECIPE_PARSER_FAIL},
      {"data package one byte short, list form", frame(kData, {1, 0, 0, 0}), receive_list,
       Code::RAVIX_RECIPE_PARSER_FAIL},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    // The request is read but not checked here: its bytes are covered elsewhere.
    peer.run({ScriptedPeer::accept(), ScriptedPeer::sleepMs(20), ScriptedPeer::send(c.answer),
              ScriptedPeer::accept(), ScriptedPeer::expect(kNegotiateRequest),
              ScriptedPeer::send(frame(kVersion, {1}))});
    // The request goes unanswered until the peer has slept 20 ms and sends the malformed answer,
    // whatever the call was.
    RavixClientInterface client;
    RavixRecipeSharedPtr recipe = int32Recipe(1);
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(codeOf([&] { c.call(client, recipe); }), c.code);
    // A refused answer leaves the recipe at its initial 0.
    EXPECT_EQ(valueOf(recipe), 0);
    // A second connect reaches the peer's second accept and negotiates, so the failure left
    // nothing stuck in the client.
    client.connect("127.0.0.1", peer.port());
    EXPECT_TRUE(client.negotiateProtocolVersion(1));
    for (const std::string& error : peer.finish()) ADD_FAILURE() << "peer: " << error;
  }
}

// A set-up answer that does not fit the names is dropped with the failure, so
// a retry on the same connection reads the controller's new answer.
TEST_F(RavixClientTest, RetryAfterAMismatchedSetupAnswerUsesTheNewAnswer) {
  const Bytes request = frame(kSetupInputs, bytesOf("a"));
  // The first answer lists two types for one name and is refused; the same request is then
  // answered with id 2.
  connectWith({ScriptedPeer::expect(request),
               ScriptedPeer::send(frame(kSetupInputs, concat({{1}, bytesOf("INT32,BOOL")}))),
               ScriptedPeer::expect(request),
               ScriptedPeer::send(frame(kSetupInputs, concat({{2}, bytesOf("INT32")})))});
  EXPECT_EQ(codeOf([&] { client_.setupInputRecipe({"a"}); }), Code::RAVIX_RECIPE_PARSER_FAIL);
  // Getting id 2 shows that the refused answer was dropped rather than read again.
  EXPECT_EQ(client_.setupInputRecipe({"a"})->getID(), 2);
}

// Which failures leave the connection usable: a set-up answer that arrived
// whole but does not fit, and a send that sent nothing. A broken frame or a
// broken socket does not.
TEST(RavixClientFailures, TellARefusalFromALostLink) {
  struct Case {
    const char* name;
    Bytes answer;
    std::function<void(RavixClientInterface&)> call;
    bool intact;
  };
  const auto setup = [](RavixClientInterface& c) { c.setupInputRecipe({"a"}); };
  // An unknown type, types that do not fit the names, or a set-up answer without an id leaves the
  // link intact. A length below the header, a start answer without its flag, or a package too
  // short breaks it. A send with no recipe fails with nothing sent.
  const std::vector<Case> cases = {
      {"type unknown", frame(kSetupInputs, concat({{1}, bytesOf("IN_USE")})), setup, true},
      {"types do not match the names", frame(kSetupInputs, concat({{1}, bytesOf("INT32,BOOL")})), setup,
       true},
      {"set-up answer without id", frame(kSetupInputs), setup, true},
      {"length field 2", {0, 2, kSetupInputs, 1}, setup, false},
      {"start answer without flag", frame(kStart), [](RavixClientInterface& c) { c.start(); }, false},
      {"data package too short", frame(kData, {1, 0}),
       [](RavixClientInterface& c) { c.receiveData(int32Recipe(1), true); }, false},
      {"send without a recipe",
       {},
       [](RavixClientInterface& c) {
         RavixRecipeSharedPtr none;
         c.send(none);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    peer.run({ScriptedPeer::accept(), ScriptedPeer::sleepMs(20), ScriptedPeer::send(c.answer)});
    RavixClientInterface client;
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(intactAfter([&] { c.call(client); }), c.intact);
    peer.finish();
  }
}

// One deadline for the whole wait: frames of other kinds, or an answer that
// trickles in a byte at a time, do not keep a request or a receive waiting
// past 1000 ms. The peer goes on for 4 s, so only the deadline ends the call.
TEST(RavixClientDeadlines, BoundTheWholeWaitWhateverArrives) {
  std::vector<Step> chatter;
  std::vector<Step> trickle;
  // 40 text messages 100 ms apart keep the peer sending for about 4 s.
  for (int i = 0; i < 40; ++i) {
    chatter.push_back(ScriptedPeer::send(frame(kText, bytesOf("still here"))));
    chatter.push_back(ScriptedPeer::sleepMs(100));
  }
  const Bytes answer = concat({frame(kStart, {1}), int32Package(1, 5)});
  // The start answer and a package follow one byte every 500 ms, 8 bytes over 4 s, so by the 1000
  // ms deadline only two or three bytes have come.
  for (int i = 0; i < 8; ++i) {
    trickle.push_back(ScriptedPeer::send({answer[static_cast<std::size_t>(i) % answer.size()]}));
    trickle.push_back(ScriptedPeer::sleepMs(500));
  }
  struct Case {
    const char* name;
    const std::vector<Step>* script;
    std::function<void(RavixClientInterface&)> call;
  };
  const std::vector<Case> cases = {
      {"request among text messages", &chatter, [](RavixClientInterface& c) { c.start(); }},
      {"request answer trickled", &trickle, [](RavixClientInterface& c) { c.start(); }},
      {"receive among text messages", &chatter,
       [](RavixClientInterface& c) { c.receiveData(int32Recipe(1), true); }},
      {"receive of a trickled package", &trickle,
       [](RavixClientInterface& c) { c.receiveData(int32Recipe(1), true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    std::vector<Step> script = *c.script;
    script.insert(script.begin(), ScriptedPeer::accept());
    peer.run(script);
    RavixClientInterface client;
    client.connect("127.0.0.1", peer.port());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf([&] { c.call(client); }), Code::SOCKET_OPT_CANCEL);
    // An end under 3 s shows that the deadline, not the end of the peer's script, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3))
        << "the peer was still sending";
    EXPECT_EQ(stateOf(client), "disconnected");
    peer.finish();  // its sends fail once the client is gone; that is expected here
  }
}

// A receive given an earlier deadline than its own ends there, although
// frames keep coming; one whose deadline has passed still takes a package
// that is there at once.
TEST(RavixClientDeadlines, ReceiveEndsAtTheCallersDeadline) {
  using namespace std::chrono_literals;
  // 20 text messages 100 ms apart keep the peer sending for about 2 s, past both deadlines below.
  std::vector<Step> chatter = {ScriptedPeer::accept()};
  for (int i = 0; i < 20; ++i) {
    chatter.push_back(ScriptedPeer::send(frame(kText, bytesOf("still here"))));
    chatter.push_back(ScriptedPeer::sleepMs(100));
  }
  {
    ScriptedPeer peer;
    peer.run(chatter);
    RavixClientInterface client;
    client.connect("127.0.0.1", peer.port());
    const auto began = std::chrono::steady_clock::now();
    std::string text;
    try {
      // The caller's deadline of 300 ms comes before the receive's own 1000 ms, and it is the one
      // kept.
      client.receiveData(int32Recipe(1), true, began + 300ms);
      ADD_FAILURE() << "no VantirException";
    } catch (const VantirException& e) {
      EXPECT_EQ(e.exception_code_, Code::SOCKET_OPT_CANCEL);
      text = e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 300ms);
    // The bound of 900 ms tells the two deadlines apart.
    EXPECT_LT(waited, 900ms) << "the receive's own 1000 ms were used";
    EXPECT_NE(text.find("no data package within "), std::string::npos) << text;
    EXPECT_EQ(stateOf(client), "disconnected");
    peer.finish();
  }
  {
    ScriptedPeer peer;
    // The gate keeps the connection open after the package.
    peer.run({ScriptedPeer::accept(), ScriptedPeer::send(int32Package(1, 7)), ScriptedPeer::waitGate()});
    RavixClientInterface client;
    client.connect("127.0.0.1", peer.port());
    // Waits for the package rather than for a while: sent in one piece of 8
    // bytes over loopback, it is all there once any of it is.
    ASSERT_TRUE(test_support::eventually([&] { return client.isReadAvailable(); }))
        << "the package never came";
    RavixRecipeSharedPtr recipe = int32Recipe(1);
    // A deadline already passed still lets the receive take the package that is in the buffer.
    EXPECT_TRUE(client.receiveData(recipe, true, std::chrono::steady_clock::now() - 1ms));
    EXPECT_EQ(valueOf(recipe), 7);
    peer.openGate();
    peer.finish();
  }
}

TEST(RavixClientNoSocket, OperationsRaiseSocketFail) {
  // A client that never connected has no socket.
  RavixClientInterface client;
  EXPECT_FALSE(client.isReadAvailable());
  EXPECT_FALSE(client.isConnected());
  RavixRecipeSharedPtr recipe = int32Recipe(1);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"negotiate", [&] { client.negotiateProtocolVersion(1); }},
      {"version", [&] { client.getControllerVersion(); }},
      {"output set-up", [&] { client.setupOutputRecipe({"a"}, 50.0); }},
      {"input set-up", [&] { client.setupInputRecipe({"a"}); }},
      {"start", [&] { client.start(); }},
      {"pause", [&] { client.pause(); }},
      {"send", [&] { client.send(recipe); }},
      {"receive list", [&] { client.receiveData({recipe}, true); }},
      {"receive one", [&] { client.receiveData(recipe, true); }},
  };
  // Every operation raises SOCKET_FAIL, and does so again after a disconnect.
  for (const auto& call : calls) EXPECT_EQ(codeOf(call.second), Code::SOCKET_FAIL) << call.first;
  client.disconnect();
  for (const auto& call : calls) EXPECT_EQ(codeOf(call.second), Code::SOCKET_FAIL) << call.first;
}

// A refused connection is reported as what it is, by connect itself.
TEST(RavixClientConnect, RefusedConnectionRaisesConnectFail) {
  int closed_port = 0;
  {
    // The peer's port is free while it lives and closed once it goes out of scope, so the connect
    // meets a refusal.
    ScriptedPeer unused;  // a port that was just free and is closed again
    closed_port = unused.port();
  }
  RavixClientInterface client;
  try {
    client.connect("127.0.0.1", closed_port);
    ADD_FAILURE() << "no VantirException";
  } catch (const VantirException& error) {
    EXPECT_EQ(error.exception_code_, Code::SOCKET_CONNECT_FAIL);
    // The message ends with the system's text for the refused connection.
    EXPECT_STREQ(error.what(), "socket connect fail: Connection refused");
  }
  EXPECT_FALSE(client.isConnected());
  // A failed connect leaves no socket, so later calls raise SOCKET_FAIL.
  EXPECT_EQ(codeOf([&] { client.negotiateProtocolVersion(1); }), Code::SOCKET_FAIL);
}

TEST(RavixClientConnect, AddressThatDoesNotParse) {
  RavixClientInterface client;
  // A host name, a three-part address, an IPv6 literal and the empty string each make connect
  // raise SOCKET_CONNECT_FAIL.
  for (const char* address : {"localhost", "127.0.0", "::1", ""}) {
    EXPECT_EQ(codeOf([&] { client.connect(address, 30004); }), Code::SOCKET_CONNECT_FAIL) << address;
  }
  EXPECT_FALSE(client.isConnected());
}

// A listener whose accept queue is full drops new handshakes, so the attempt
// neither succeeds nor fails: connect must give up on its own.
TEST(RavixClientConnect, AttemptThatNeverCompletesIsAbandoned) {
  ScriptedPeer full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 16; ++i) {
    // Each filler connects without blocking; connect's result is not checked, because poll shows
    // whether the handshake finished.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(full.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(fd);
    pollfd entry{fd, POLLOUT, 0};
    // poll waits for the socket to become writable, which happens once the handshake ends. If
    // nothing happens within 200 ms, the handshake hung, so the queue is full and filling stops.
    if (::poll(&entry, 1, 200) == 0) break;  // this handshake hangs: the queue is full
  }

  RavixClientInterface client;
  // The attempt runs on its own thread so the test can bound the wait.
  auto attempt = std::async(std::launch::async, [&] { client.connect("127.0.0.1", full.port()); });
  // A guard against a hang, far above the attempt's own bound.
  ASSERT_EQ(attempt.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // get() rethrows the exception the attempt raised.
  EXPECT_EQ(codeOf([&] { attempt.get(); }), Code::SOCKET_CONNECT_FAIL);
  EXPECT_FALSE(client.isConnected());
  // After the attempt is given up, nothing is readable and start finds no socket.
  EXPECT_FALSE(client.isReadAvailable());
  EXPECT_EQ(codeOf([&] { client.start(); }), Code::SOCKET_FAIL);
  // The fillers are closed only after the attempt ended, so the queue stays full throughout it.
  for (int fd : fillers) ::close(fd);
}

}  // namespace

}  // namespace fieldbus
