#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>
#include <xmlrpc-c/registry.hpp>

namespace fieldbus {

// The XML-RPC methods by name, each with its call counters, and counters for
// "system.listMethods", "system.multicall" and "unknown" (a name not in the
// table). Filled before the server runs and not changed while it does, so it
// is read without a lock; the counters are relaxed atomics, counted from any
// thread.
class MethodTable {
 public:
  // Calls of one name answered with a result (`ok`) or a fault.
  struct Counter {
    explicit Counter(std::string method_name) : name(std::move(method_name)) {}
    std::string name;
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> fault{0};
  };

  MethodTable();
  // Adds `method` under `name`; a second method of the same name replaces
  // the first.
  void addMethod(const std::string& name, const xmlrpc_c::methodPtr& method);
  // The method of that name (case-sensitive), or null.
  xmlrpc_c::method* find(const std::string& name) const;
  // The names of the methods added, sorted.
  std::vector<std::string> names() const;
  // The counters of `name`; of "unknown" for a name not in the table.
  Counter& counterOf(const std::string& name);
  // The method of `name` (null when there is none) and its counters, as
  // find() and counterOf() give them, from one look-up: what a call needs.
  struct Found {
    xmlrpc_c::method* method;
    Counter& counter;
  };
  Found lookup(const std::string& name);
  // Every counter, in the order first made: the three of the constructor,
  // then the methods' in the order added.
  const std::deque<Counter>& counters() const { return counters_; }
  // The counts by name and outcome ("ok" or "fault"), each name's two rows
  // one after the other, in the order of counters(). Any thread.
  std::vector<std::tuple<std::string, std::string, uint64_t>> callCounts() const;

 private:
  struct Entry {
    xmlrpc_c::methodPtr method;  // owns the method
    xmlrpc_c::method* raw;       // the same, for the calls
    Counter* counter;
  };
  Counter* counter(const std::string& name);

  std::map<std::string, Entry> methods_;
  std::deque<Counter> counters_;  // stable addresses
};

}  // namespace fieldbus
