#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravix/RavixRecipe.h"
#include "Vantir/VersionInfo.h"

namespace VANTIR {

// The public face of the Ravix protocol client: one TCP connection to a
// controller, synchronous request/answer exchanges and the data package
// stream. Every operation forwards to the client behind it unchanged and has
// the contract documented on RavixClient (results, codes thrown). Not
// thread-safe: one thread uses a client at a time; recipes it hands out may be
// read and written from any thread. Every failure is a VantirException.
class RavixClientInterface {
 public:
  static constexpr uint16_t DEFAULT_PROTOCOL_VERSION = 1;

  RavixClientInterface();
  virtual ~RavixClientInterface();
  RavixClientInterface(const RavixClientInterface&) = delete;
  RavixClientInterface& operator=(const RavixClientInterface&) = delete;

  virtual void connect(const std::string& ip, int port);
  virtual void disconnect();
  virtual VersionInfo getControllerVersion();

  bool negotiateProtocolVersion(uint16_t version);
  RavixRecipeSharedPtr setupOutputRecipe(const std::vector<std::string>& recipe_list, double frequency);
  RavixRecipeSharedPtr setupInputRecipe(const std::vector<std::string>& recipe_list);
  bool start();
  bool pause();
  void send(RavixRecipeSharedPtr& recipe);
  int receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest);
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest);
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest,
                   std::chrono::steady_clock::time_point deadline);
  bool isConnected();
  bool isStarted();
  bool isReadAvailable();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace VANTIR
