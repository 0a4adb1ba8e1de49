#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/Registers.h"

namespace fieldbus {

// The register image shared by the XML-RPC threads and the daemon thread: the
// configured ranges, the input registers with their owners, and the robot's
// output registers. Every operation may be called from any thread. The input
// lock guards the input registers and their owners, the output lock the output
// image; no operation holds both or calls out of the class while holding one.
// Refusals are plain results; an index outside the register count (0..127 for
// bits, 0..47 otherwise) in a read, write or release throws std::out_of_range
// with a text such as "integer register index 48 is outside 0..47".
class ExternIORunTime {
 public:
  // The register kind; travels as a 32-bit integer, so any value can arrive.
  enum IOType : int32_t { Boolean = 0, Integer = 1, Double = 2 };

  // One entry of the occupancy listing.
  struct OccupyRela {
    int32_t type;
    int32_t index;
    std::string owner;
  };

  // Longest owner name, in bytes, that a register can be occupied under; it
  // bounds the memory and the lock time of the occupancy listing.
  static constexpr std::size_t kMaxOwnerBytes = 256;

  // The whole image at one moment per side, for reading in bulk.
  struct ImageSnapshot {
    ExternIODataEx input;            // input registers as clients wrote them; bits 0 or 1
    ExternIODataEx output;           // the output image as the robot last sent it
    std::vector<OccupyRela> owners;  // as getOccupyRelationship() lists them
  };

  using Clock = std::chrono::steady_clock;

  // What an input register carries after its owner lost it other than by
  // releasing it (a quiet owner, an EtherNet/IP connection's end or idle
  // header): its last value, or zero.
  enum class FaultAction { Hold, Zero };

  // Inputs that fail safe. With an input timeout, an owner that has written
  // none of its registers for that long loses them all (expireQuietOwners()):
  // a successful write renews the owner, and so does an occupation that takes
  // a free register, so that a register occupied but never written times out
  // too. With a health bit (which needs the timeout), the image itself holds
  // that bit register under kHealthOwner: it carries 1 while some owner that
  // holds registers has been renewed within the timeout, 0 otherwise; no
  // client can occupy, write or release it, and ranges whose bit range leaves
  // it out are refused.
  struct FailSafe {
    Clock::duration input_timeout{0};  // zero: owners never time out
    FaultAction fault_action = FaultAction::Hold;
    int health_bit = -1;  // -1: none; else 0..127, with an input timeout
  };
  // The owner under which the image holds the health bit; no client may
  // occupy anything under this name while there is a health bit.
  static constexpr const char* kHealthOwner = "(health bit)";

  // An owner that lost its registers to the input timeout, and how many.
  struct QuietOwner {
    std::string owner;
    int registers = 0;
  };

  ExternIORunTime();
  ~ExternIORunTime();
  ExternIORunTime(const ExternIORunTime&) = delete;
  ExternIORunTime& operator=(const ExternIORunTime&) = delete;

  // Accepts the six bounds once per process run when they are valid
  // (0 <= first <= last <= 127 for bits, <= 47 otherwise); answers false, with
  // nothing changed, for bad bounds, for a bit range that leaves out the
  // health bit, or once configured. Any thread; of concurrent requests at most one
  // wins. Takes neither the input nor the output lock.
  bool setRobotConfig(const RegisterRanges& ranges);
  // Blocks, polling every 4 ms and without a time-out, until the ranges are
  // configured; then writes the six bounds into `*option` (non-null; its
  // address stays) and answers true. Daemon thread; takes no lock.
  bool waitConnect(ExternIOOption* option);
  // As waitConnect(option), calling `on_poll` (when set) on the waiting
  // thread before every poll, so that the caller can report that it is alive.
  bool waitConnect(ExternIOOption* option, const std::function<void()>& on_poll);

  // The robot's output registers; false, 0 or 0.0 before configuration. Any
  // index within the register count is readable, whatever the ranges. Throws
  // std::out_of_range outside it. Any thread; output lock.
  bool getBooleanData(int index);
  int32_t getIntegerData(int index);
  double getDoubleData(int index);

  // Writes an input register held by `owner` (names match byte for byte);
  // false when not configured, not occupied or held by another owner. Throws
  // std::out_of_range for an index outside the register count, checked before
  // the holder. Any thread; input lock; allocates nothing.
  bool setBooleanData(const std::string& owner, int index, bool value);
  bool setIntegerData(const std::string& owner, int index, int32_t value);
  bool setDoubleData(const std::string& owner, int index, double value);

  // True when the register lies in its configured range and is now held by
  // `owner` (also when it already was); false before configuration, for an
  // unknown kind, outside the range, when another owner holds it or when
  // `owner` is longer than kMaxOwnerBytes. The value
  // is not touched. Never throws std::out_of_range. Any thread; input lock.
  bool occupyInput(const std::string& owner, IOType kind, int index);
  // Frees the register when `owner` holds it; otherwise changes nothing. The
  // value stays and goes on being sent to the robot. Nothing before
  // configuration or for an unknown kind; throws std::out_of_range for an index
  // outside the register count. Any thread; input lock; allocates nothing.
  void releaseInput(const std::string& owner, IOType kind, int index);
  // Every occupied input register as one snapshot: bits, then integers, then
  // doubles, each in ascending index order; empty before configuration. Any
  // thread; input lock.
  std::vector<OccupyRela> getOccupyRelationship();

  // The answer of a block write.
  enum class BlockWrite { Written, NotConfigured, Refused };

  // Writes `count` consecutive input registers of one kind from `first` as one
  // step for `owner`: when every one of them lies in its configured range and
  // is free or held by `owner`, the free ones are occupied for `owner` and all
  // take their values (Written); otherwise nothing changes (Refused, also for
  // count < 1, an unknown kind or `owner` longer than kMaxOwnerBytes).
  // NotConfigured before the ranges are set. Values are stored as given (no
  // finiteness check). Never throws std::out_of_range. Any thread; one input
  // lock for the whole block; allocates only the names of newly held registers.
  BlockWrite occupyAndSetBits(const std::string& owner, int first, int count, const bool* values);
  BlockWrite occupyAndSetIntegers(const std::string& owner, int first, int count, const int32_t* values);
  BlockWrite occupyAndSetDoubles(const std::string& owner, int first, int count, const double* values);

  // The kinds of register a whole-range occupation covers.
  struct Kinds {
    bool bits = false;
    bool integers = false;
    bool doubles = false;
  };
  // Occupies for `owner`, as one step, every input register of the chosen
  // kinds that lies within its configured range: when each of them is free or
  // already held by `owner`, all become held by `owner` (Written); when
  // another owner holds any of them, nothing changes (Refused, also for
  // `owner` longer than kMaxOwnerBytes). Values are not touched.
  // NotConfigured before the ranges are set. Any thread; one input lock.
  BlockWrite occupyRanges(const std::string& owner, Kinds kinds);
  // Frees every register of the chosen kinds within the ranges that `owner`
  // holds; values stay. Nothing before configuration. Any thread; input lock;
  // allocates nothing.
  void releaseRanges(const std::string& owner, Kinds kinds);

  // Every input register's value (bits 0 or 1), whatever the ranges and
  // owners, into `*record` (non-null); all 0 before configuration. Any thread;
  // input lock; allocates nothing.
  void copyInputImage(ExternIODataEx* record);
  // The output image into `*record` (non-null); all 0 before configuration.
  // Any thread; output lock; allocates nothing.
  void copyOutputImage(ExternIODataEx* record);

  // The six configured bounds into `*ranges` (non-null) and true; false with
  // `*ranges` untouched before configuration. Any thread;
  // takes no lock.
  bool getRanges(RegisterRanges* ranges) const;
  // Copies the input registers and their owners under the input lock, then the
  // output image under the output lock, each lock taken once and never both;
  // the two sides may be one exchange cycle apart. Every register is copied,
  // whatever the ranges; before configuration all are 0 and nobody holds one.
  // Any thread; allocates only the owner listing.
  void getImageSnapshot(ImageSnapshot* snapshot);

  // `hook` is called on the writing thread after each write (single or block)
  // that changed the value of an input register, once per write and outside
  // the input lock; a write of the value already there, an occupation or a
  // release calls nothing. It must be cheap and must not throw. Main thread,
  // before any other thread uses the image.
  void setInputChangeHook(std::function<void()> hook);

  // Sets the fail-safe behaviour and, for tests, the clock (steady_clock when
  // unset). Main thread, before any other thread uses the image and before
  // the ranges are set. False, with nothing changed, for a health bit
  // outside 0..127 or without an input timeout, or a negative timeout.
  bool setFailSafe(const FailSafe& fail_safe, std::function<Clock::time_point()> now = nullptr);
  const FailSafe& failSafe() const;
  // Every owner whose input timeout has run out loses every register it
  // holds, which then carries what the fault action says; answers them (and
  // counts them in inputTimeouts()). Also refreshes the health bit. Nothing
  // without an input timeout. Any thread (a timer calls it a few times a
  // timeout); one input lock; allocates only the answer.
  std::vector<QuietOwner> expireQuietOwners();
  // Owners that lost their registers to the input timeout since the start.
  // Any thread; no lock.
  uint64_t inputTimeouts() const;
  // Renews `owner` for the input timeout as a write would, when it holds a
  // register (an EtherNet/IP connection's packet that carries the same data
  // again). Any thread; input lock; allocates nothing.
  void renewOwner(const std::string& owner);
  // As releaseRanges(), for an owner that lost the registers rather than
  // gave them up (an EtherNet/IP connection closed or timed out): the freed
  // registers then carry what the fault action says.
  void loseRanges(const std::string& owner, Kinds kinds);
  // Every register of the chosen kinds within the ranges that `owner` holds
  // takes the fault action's value and stays held (an EtherNet/IP idle
  // header). Nothing with the action Hold or before configuration.
  void faultRanges(const std::string& owner, Kinds kinds);

  // Daemon thread, once per cycle: the whole of `*record` (non-null) becomes
  // the output image; nothing before configuration. Output lock; allocates
  // nothing.
  void setFieldbusInputData(const ExternIODataEx* record);
  // Daemon thread, once per cycle: copies every input register within the
  // configured ranges (inclusive, held or not; bits as 0 or 1) into `*record`
  // (non-null), leaving the rest of it untouched; nothing before
  // configuration. The health bit, when there is one, is refreshed first.
  // Input lock; allocates nothing.
  void getFieldbusOutputData(ExternIODataEx* record);

 private:
  struct State;
  // releaseRanges() and, with `lost`, loseRanges().
  void dropRanges(const std::string& owner, Kinds kinds, bool lost);
  // The whole state: locks, input registers, output image, configured flag and
  // bounds. Owned; allocated once by the constructor.
  std::unique_ptr<State> state_;
};

}  // namespace fieldbus
