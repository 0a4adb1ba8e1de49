#pragma once

#include <chrono>
#include <thread>

namespace fieldbus {

namespace test_support {

// Polls `pred` every few milliseconds until it holds or `limit` has passed;
// true when it held. The last check comes after the limit, so a condition that
// became true at the very end still counts.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace test_support

}  // namespace fieldbus
