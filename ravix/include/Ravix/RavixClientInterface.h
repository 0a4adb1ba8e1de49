#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ravix/RavixRecipe.h"
#include "Vantir/VersionInfo.h"

namespace VANTIR {

// The client side of the controller's register-synchronisation protocol: one
// TCP connection to a controller, synchronous request and answer exchanges,
// and the stream of data packages in both directions. The transport stays
// behind this header.
//
// Typical use: connect, negotiateProtocolVersion(DEFAULT_PROTOCOL_VERSION),
// setupInputRecipe, setupOutputRecipe, start, then any number of send and
// receiveData, then pause or disconnect.
//
// Threads: a client is not thread-safe. One thread at a time calls its
// operations; a caller that hands it to another thread synchronises the
// hand-over. The client starts no thread and takes no lock of its own. The
// recipes it hands out lock their own mutex in every parse and pack, so other
// threads may read and write their values while the client works
// (RavixRecipe.h).
//
// Blocking and deadlines: every operation runs to its end on the calling
// thread, and every wait is bounded however the controller behaves (other
// frames in between, stray bytes, one byte at a time):
//   connect      3 s for the connection to be established;
//   a request    1000 ms in all for writing it and receiving its answer
//                (negotiateProtocolVersion, getControllerVersion, the two
//                set-ups, start, pause);
//   receiveData  1000 ms in all for a data package, or less up to a deadline
//                the caller gives;
//   send         1000 ms for the socket to take the whole data package.
// When one of these passes, the socket is closed (isConnected() turns false)
// and SOCKET_OPT_CANCEL is raised.
//
// Errors: every failure is a VantirException (VantirException.h); nothing of
// the transport escapes.
//   SOCKET_CONNECT_FAIL  connect could not open the socket, parse the
//                        address, or establish the connection (refused,
//                        unreachable, or not within 3 s)
//   SOCKET_OPT_CANCEL    a deadline passed, see above
//   SOCKET_FAIL          any other read or write error, the peer closing the
//                        connection, a malformed frame, a short control
//                        answer, or a call that needs a connection made
//                        without one
//   RAVIX_RECIPE_PARSER_FAIL / RAVIX_UNKNOW_VARIABLE_TYPE  from the recipes: a
//                        set-up answer that does not fit the recipe, a data
//                        package without an id or too short for its
//                        recipe's values
//   ILLEGAL_PARAM        a request or data package too large for one frame
//                        (nothing is sent)
// The exception's link_intact_ is true when the connection is still usable
// and its byte stream in step: a set-up answer that arrived whole but does not
// fit the recipe (only that frame was consumed), and failures that sent
// nothing. After any other failure only a new connect, which starts from
// fresh data, makes the connection usable again.
//
// Lifetimes: recipes are shared with the caller and outlive the client and
// its connections; a recipe's id is the one the controller gave it on the
// connection that set it up. Destroying the client closes the connection
// without sending anything (no pause).
class RavixClientInterface {
 public:
  static constexpr uint16_t DEFAULT_PROTOCOL_VERSION = 1;

  // Creates a client without a connection. Opens nothing.
  RavixClientInterface();
  virtual ~RavixClientInterface();
  RavixClientInterface(const RavixClientInterface&) = delete;
  RavixClientInterface& operator=(const RavixClientInterface&) = delete;

  // Opens a new TCP connection to the numeric IPv4 address `ip` (names are not
  // looked up) and `port`, replacing any earlier connection and dropping the
  // bytes buffered from it. Sends nothing. Blocks for at most 3 s. Throws
  // SOCKET_CONNECT_FAIL, leaving the client without a connection, when the
  // socket cannot be opened or set up, `ip` does not parse, or the connection
  // is refused, unreachable or not established in time; the message carries
  // the system's reason ("Connection refused").
  virtual void connect(const std::string& ip, int port);

  // Pauses first when started, then closes the connection. The connection is
  // closed even when the pause fails, and the pause's exception is then
  // rethrown. Without a connection it does nothing and cannot throw.
  virtual void disconnect();

  // The controller's version as it reports it. A request: see the deadlines
  // and errors above; a short answer is SOCKET_FAIL.
  virtual VersionInfo getControllerVersion();

  // True when the controller accepts protocol `version`, false when it
  // refuses it. A request.
  bool negotiateProtocolVersion(uint16_t version);

  // Asks the controller to stream the variables `recipe_list` (joined by ","
  // on the wire; the names are not checked) at `frequency` Hz, and returns a
  // new recipe completed from its answer: the id the controller gave it and
  // one value per name, zero-initialised with the type the controller
  // declared. A request. Throws RAVIX_RECIPE_PARSER_FAIL when the answer lists
  // another number of types than there are names, and
  // RAVIX_UNKNOW_VARIABLE_TYPE when a type is not one of the protocol's (a
  // controller's "NOT_FOUND" or "IN_USE" included), both with link_intact_
  // set; the recipe is then released.
  RavixRecipeSharedPtr setupOutputRecipe(const std::vector<std::string>& recipe_list, double frequency);

  // As setupOutputRecipe for variables that the client writes and sends.
  RavixRecipeSharedPtr setupInputRecipe(const std::vector<std::string>& recipe_list);

  // Asks the controller to start synchronisation. True, and isStarted(), when
  // it accepts; false, with the state unchanged, when it refuses. A request.
  bool start();

  // Asks the controller to pause synchronisation. True when it accepts (then
  // !isStarted() while still connected); false, with the state unchanged,
  // when it refuses. Data packages that arrive meanwhile are dropped. A
  // request.
  bool pause();

  // Writes one data package with `recipe`'s current values, read under its
  // lock; awaits no answer. Does not change the pointer. Throws
  // RAVIX_RECIPE_PARSER_FAIL, with link_intact_ set and nothing sent, when
  // `recipe` is null, was not set up by a client, or has a name without a
  // value; SOCKET_OPT_CANCEL when the socket does not take the package within
  // 1000 ms (part of it may be out, so the connection is closed).
  void send(RavixRecipeSharedPtr& recipe);

  // Waits for the next data package and parses it into the first recipe in
  // `recipes` that carries the package's id; a null entry, or a recipe not set
  // up by a client, ends the search, and a package for no recipe in the list
  // is consumed without effect. Frames of other types on the way are dropped.
  // With `read_newest`, the complete data packages buffered directly behind
  // it are parsed too, in order, so that a caller that fell behind catches up
  // to the newest in one call. Every call reads from the socket first, so a
  // caller paced by the stream waits for the controller's next package.
  // Returns the id of the recipe filled last, or -1 when none was. Waits at
  // most 1000 ms; throws RAVIX_RECIPE_PARSER_FAIL for a data package without
  // an id or shorter than its recipe's values.
  int receiveData(const std::vector<RavixRecipeSharedPtr>& recipes, bool read_newest);

  // As above for the one recipe `recipe`: true when a package was parsed into
  // it. A null recipe, or one not set up by a client, only consumes packages.
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest);

  // As above, waiting until `deadline` at most (and never longer than
  // 1000 ms). A deadline already passed still takes a package that can be
  // read at once.
  bool receiveData(RavixRecipeSharedPtr recipe, bool read_newest,
                   std::chrono::steady_clock::time_point deadline);

  // What receiveDataOrWake ended with.
  enum class ReceiveResult {
    kFilled,  // a data package was parsed into the recipe
    kOther,   // data packages arrived, none for the recipe
    kWoken,   // wake() was called; nothing more was read
  };

  // As receiveData with a deadline, but the wait also ends, returning kWoken,
  // when a wake is pending at or after `wake_from`: a wake that comes earlier
  // is honoured from `wake_from` on, and readable data goes first. The bytes
  // of a package read in part stay buffered for the next receive. The wake
  // stays pending until clearWake(). The deadline rules and errors are
  // receiveData's.
  ReceiveResult receiveDataOrWake(RavixRecipeSharedPtr recipe, bool read_newest,
                                  std::chrono::steady_clock::time_point deadline,
                                  std::chrono::steady_clock::time_point wake_from);

  // Any thread, and the one operation that may run beside the others: makes
  // the current or next receiveDataOrWake return kWoken. Wakes before the
  // next clearWake() coalesce into one; the first costs one write to an
  // eventfd, the later ones an atomic exchange. Never throws.
  void wake();

  // The receiving thread: drops a pending wake. A caller that wakes the
  // receiver after changing what it sends, and a receiver that calls this
  // before reading what to send, lose no change: a wake() after the
  // clearWake() wakes the next receiveDataOrWake. Never throws.
  void clearWake();

  // How many data packages the last receiveData or receiveDataOrWake for one
  // recipe parsed into that recipe: 1 in step with the stream, more when
  // `read_newest` caught up over packages buffered behind the first (the
  // recipe holds the last of them), 0 when none was parsed or the receive
  // failed. The receiving thread. Never throws.
  int packagesFilledByLastReceive() const;

  // True from a successful connect until disconnect, a failed connect or a
  // passed deadline closes the connection; a paused connection counts.
  // Never throws.
  bool isConnected();

  // True after start() was accepted, until pause() is accepted, the
  // connection is closed or connect() is called again. Never throws.
  bool isStarted();

  // True when there is a connection and bytes can be read from it without
  // blocking; false without a connection. Throws SOCKET_FAIL when the query
  // fails.
  bool isReadAvailable();

  // True when there is a connection and the controller has closed or reset
  // it (end of file, hang-up or a socket error are pending); the connection
  // is then closed (isConnected() turns false). False without a connection
  // and while the connection stands. Reads nothing and does not wait, so it
  // suits a connection on which nothing is expected, such as one not yet
  // started; bytes waiting to be read stay buffered. Never throws.
  bool peerClosed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace VANTIR
