// Recipe values read and written from another thread while the client parses
// data packages into one recipe and packs another for sending.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Ravix/RavixClientInterface.h"
#include "scripted_peer.h"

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

}  // namespace
