/*
 * Gives callers the Ravix protocol client without exposing Boost.Asio. The object owns one
 * RavixClient inside a heap record made at construction. Each method passes its arguments straight
 * to the client method of the same name and returns its result unchanged, so threading, deadlines,
 * errors and call order are exactly the client's.
 */
#include "Ravix/RavixClientInterface.h"

#include <utility>

#include "Ravix/RavixClient.h"

namespace VANTIR {

// The facade's implementation record: keeps Boost.Asio out of the public
// header.
struct RavixClientInterface::Impl {
  // Held by value, so the client is built with the record and destroyed with the facade.
  RavixClient client_;
};

// impl_ is set here and no method below resets it, so every forwarding call dereferences it
// without a check.
RavixClientInterface::RavixClientInterface() : impl_(std::make_unique<Impl>()) {}

// Defaulted in this file, where Impl is complete, because std::unique_ptr needs the full type to
// delete it.
RavixClientInterface::~RavixClientInterface() = default;

void RavixClientInterface::connect(const std::string& ip, int port) { impl_->client_.connect(ip, port); }

void RavixClientInterface::disconnect() { impl_->client_.disconnect(); }

VersionInfo RavixClientInterface::getControllerVersion() { return impl_->client_.getControllerVersion(); }

bool RavixClientInterface::negotiateProtocolVersion(uint16_t version) {
  return impl_->client_.negotiateProtocolVersion(version);
}

RavixRecipeSharedPtr RavixClientInterface::setupOutputRecipe(const std::vector<std::string>& recipe_list,
                                                             double frequency) {
  return impl_->client_.setupOutputRecipe(recipe_list, frequency);
}

RavixRecipeSharedPtr RavixClientInterface::setupInputRecipe(const std::vector<std::string>& recipe_list) {
  return impl_->client_.setupInputRecipe(recipe_list);
}

bool RavixClientInterface::start() { return impl_->client_.start(); }

bool RavixClientInterface::pause() { return impl_->client_.pause(); }

// The recipe pointer is passed through by reference, so anything the client does to it reaches the
// caller's own pointer.
void RavixClientInterface::send(RavixRecipeSharedPtr& recipe) { impl_->client_.send(recipe); }

int RavixClientInterface::receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest) {
  return impl_->client_.receiveData(recipes, read_newest);
}

// The shared pointer is copied into the call, so the recipe stays alive for the whole receive even
// if the caller drops its copy.
bool RavixClientInterface::receiveData(RavixRecipeSharedPtr recipe, bool read_newest) {
  return impl_->client_.receiveData(recipe, read_newest);
}

bool RavixClientInterface::receiveData(RavixRecipeSharedPtr recipe, bool read_newest,
                                       std::chrono::steady_clock::time_point deadline) {
  return impl_->client_.receiveData(recipe, read_newest, deadline);
}

RavixClientInterface::ReceiveResult RavixClientInterface::receiveDataOrWake(
    RavixRecipeSharedPtr recipe, bool read_newest, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::time_point wake_from) {
  return impl_->client_.receiveDataOrWake(recipe, read_newest, deadline, wake_from);
}

void RavixClientInterface::wake() { impl_->client_.wake(); }

void RavixClientInterface::clearWake() { impl_->client_.clearWake(); }

int RavixClientInterface::packagesFilledByLastReceive() const {
  return impl_->client_.packagesFilledByLastReceive();
}

bool RavixClientInterface::isConnected() { return impl_->client_.isConnected(); }

bool RavixClientInterface::isStarted() { return impl_->client_.isStarted(); }

bool RavixClientInterface::isReadAvailable() { return impl_->client_.isReadAvailable(); }

bool RavixClientInterface::peerClosed() { return impl_->client_.peerClosed(); }

}  // namespace VANTIR
