#pragma once

#include <memory>

class ExternIORunTime;
class ExternIORavix;

// Publishes the register image and the robot link's two states to fieldbus
// clients as twelve XML-RPC methods over HTTP.
class ExternIORpc {
 public:
  static constexpr unsigned short kPort = 9602;

  // Neither component is owned. `port` is the HTTP port; tests point it elsewhere.
  ExternIORpc(ExternIORunTime* runtime, ExternIORavix* ravix, unsigned short port = kPort);
  ~ExternIORpc();
  ExternIORpc(const ExternIORpc&) = delete;
  ExternIORpc& operator=(const ExternIORpc&) = delete;

  // Builds the method registry and the HTTP server and binds the port; false
  // (after an ERROR log entry saying why) when that fails. Main thread.
  bool init();
  // Serves calls on the calling thread until the server stops; then 0.
  int run();

 private:
  struct Server;
  ExternIORunTime* runtime_;
  ExternIORavix* ravix_;
  unsigned short port_;
  std::unique_ptr<Server> server_;
};
