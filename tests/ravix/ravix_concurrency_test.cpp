// Recipe values read and written from another thread while the client parses
// data packages into one recipe and packs another for sending; a wake from
// another thread ending the client's wait for a data package.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Ravix/RavixClientInterface.h"
#include "Ravix/RavixRecipeInternal.h"
#include "scripted_peer.h"

namespace fieldbus {

namespace {

using namespace VANTIR;
using ravix_test::Bytes;
using ravix_test::bytesOf;
using ravix_test::concat;
using ravix_test::frame;
using ravix_test::ScriptedPeer;

constexpr uint8_t kSetupInputs = 73;
constexpr uint8_t kSetupOutputs = 79;
constexpr uint8_t kData = 85;
constexpr int kBursts = 20;
constexpr int kPackagesPerBurst = 10;

TEST(RavixConcurrency, ValuesAccessedWhileTheClientParsesAndPacks) {
  // Output packages carry rising numbers; the application thread reads them
  // and writes the input recipe while the test thread receives and sends.
  // ThreadSanitizer reports any access outside the recipes' locks.
  std::vector<ScriptedPeer::Step> script = {
      ScriptedPeer::accept(),
      ScriptedPeer::expect(frame(kSetupInputs, bytesOf("in"))),
      ScriptedPeer::send(frame(kSetupInputs, concat({{1}, bytesOf("INT32")}))),
      ScriptedPeer::expect(frame(kSetupOutputs, concat({{0x40, 0x49, 0, 0, 0, 0, 0, 0}, bytesOf("a,b")}))),
      ScriptedPeer::send(frame(kSetupOutputs, concat({{2}, bytesOf("INT32,INT32")}))),
  };
  uint8_t number = 0;
  for (int burst = 0; burst < kBursts; ++burst) {
    Bytes packages;
    for (int i = 0; i < kPackagesPerBurst; ++i) {
      ++number;
      packages = concat({packages, frame(kData, {2, 0, 0, 0, number, 0, 0, 0, number})});
    }
    script.push_back(ScriptedPeer::send(packages));
    script.push_back(ScriptedPeer::sleepMs(2));
  }
  const int32_t last = number;

  ScriptedPeer peer;
  peer.run(script);
  RavixClientInterface client;
  client.connect("127.0.0.1", peer.port());
  RavixRecipeSharedPtr input = client.setupInputRecipe({"in"});
  RavixRecipeSharedPtr output = client.setupOutputRecipe({"a", "b"}, 50.0);

  std::atomic<bool> done{false};
  std::atomic<int> out_of_order{0};
  std::thread application([&] {
    int32_t previous = 0;
    int32_t written = 0;
    while (!done.load()) {
      int32_t a = -1;
      int32_t b = -1;
      output->getValue("a", a);
      output->getValue("b", b);
      // Values only rise, and b is decoded after a within each package.
      if (a < previous || b < a || b > last) out_of_order.fetch_add(1);
      previous = b;
      input->setValue("in", ++written);
    }
  });

  int32_t seen = 0;
  while (seen < last) {
    ASSERT_TRUE(client.receiveData(output, true));
    output->getValue("a", seen);
    client.send(input);
  }
  done = true;
  application.join();
  int32_t b = 0;
  output->getValue("b", b);
  EXPECT_EQ(b, last);
  EXPECT_EQ(out_of_order.load(), 0);
  for (const std::string& error : peer.finish()) ADD_FAILURE() << "peer: " << error;
}

// A one-INT32 recipe with `id`, as a set-up answer would complete it.
RavixRecipeSharedPtr int32Recipe(uint8_t id) {
  auto recipe = std::make_shared<RavixRecipeInternal>(std::vector<std::string>{"v"});
  const Bytes answer = frame(kSetupOutputs, concat({{id}, bytesOf("INT32")}));
  recipe->parserTypePackage(static_cast<int>(answer.size()), answer);
  return recipe;
}

Bytes int32Package(uint8_t id, uint8_t value) { return frame(kData, {id, 0, 0, 0, value}); }

int32_t valueOf(const RavixRecipeSharedPtr& recipe) {
  int32_t value = -1;
  recipe->getValue("v", value);
  return value;
}

// A wake ends the wait without reading a package: at once when it is
// pending already, from another thread while a package is half read (the
// half stays buffered and completes later), never before `wake_from`, and
// after readable data, which goes first.
TEST(RavixConcurrency, WakeFromAnotherThreadEndsTheWaitAndKeepsWhatWasRead) {
  using namespace std::chrono_literals;
  using Result = RavixClientInterface::ReceiveResult;
  using Clock = std::chrono::steady_clock;
  const Bytes package = int32Package(1, 5);
  const Bytes head(package.begin(), package.begin() + 4);
  const Bytes tail(package.begin() + 4, package.end());
  RavixRecipeSharedPtr recipe = int32Recipe(1);
  ScriptedPeer peer_;
  RavixClientInterface client_;
  peer_.run({ScriptedPeer::accept(), ScriptedPeer::waitGate(), ScriptedPeer::send(head),
             ScriptedPeer::waitGate(), ScriptedPeer::send(tail), ScriptedPeer::waitGate(),
             ScriptedPeer::send(int32Package(1, 6)), ScriptedPeer::waitGate()});
  client_.connect("127.0.0.1", peer_.port());

  client_.wake();
  client_.wake();  // coalesces with the first
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, Clock::now() + 900ms, Clock::now()), Result::kWoken);
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, Clock::now() + 900ms, Clock::now()), Result::kWoken)
      << "pending until cleared";
  client_.clearWake();

  peer_.openGate();  // half a package
  std::thread waker([&client_] {
    std::this_thread::sleep_for(100ms);
    client_.wake();
  });
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, Clock::now() + 900ms, Clock::now()), Result::kWoken);
  waker.join();
  client_.clearWake();
  EXPECT_EQ(valueOf(recipe), 0);

  peer_.openGate();  // the rest of it
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, Clock::now() + 900ms, Clock::now()), Result::kFilled);
  EXPECT_EQ(valueOf(recipe), 5);

  client_.wake();
  const auto asked = Clock::now();
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, asked + 900ms, asked + 150ms), Result::kWoken);
  EXPECT_GE(Clock::now() - asked, 150ms) << "a wake is not honoured before wake_from";
  client_.clearWake();

  peer_.openGate();  // a whole package, then a wake
  std::this_thread::sleep_for(50ms);
  client_.wake();
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, Clock::now() + 900ms, Clock::now()), Result::kFilled);
  EXPECT_EQ(valueOf(recipe), 6);
  EXPECT_EQ(client_.receiveDataOrWake(recipe, true, Clock::now() + 900ms, Clock::now()), Result::kWoken);
  client_.clearWake();
  peer_.openGate();
  for (const std::string& error : peer_.finish()) ADD_FAILURE() << "peer: " << error;
}

}  // namespace

}  // namespace fieldbus
