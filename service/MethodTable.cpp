/*
 * Keeps the XML-RPC methods in a name-ordered map and their call counters in a deque, whose
 * elements stay put as it grows, so each entry can hold a pointer to its counter. Counters are
 * found or made by name, so a replaced method keeps its counts.
 */
#include "service/MethodTable.h"

namespace fieldbus {

MethodTable::MethodTable() {
  for (const char* name : {"system.listMethods", "system.multicall", "unknown"}) counter(name);
}

void MethodTable::addMethod(const std::string& name, const xmlrpc_c::methodPtr& method) {
  // emplace leaves an existing key alone, so the old entry is erased first.
  methods_.erase(name);
  // The method's address is taken once: methodPtr's operator-> costs a
  // dynamic_cast on every call.
  methods_.emplace(name, Entry{method, method.operator->(), counter(name)});
}

xmlrpc_c::method* MethodTable::find(const std::string& name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : it->second.raw;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> list;
  for (const auto& entry : methods_) list.push_back(entry.first);
  return list;
}

MethodTable::Counter& MethodTable::counterOf(const std::string& name) { return lookup(name).counter; }

MethodTable::Found MethodTable::lookup(const std::string& name) {
  const auto it = methods_.find(name);
  if (it != methods_.end()) return Found{it->second.raw, *it->second.counter};
  for (Counter& c : counters_) {
    // A name with a counter but no method, such as "system.multicall", gets its own counter and a
    // null method.
    if (c.name == name) return Found{nullptr, c};
  }
  // Index 2 is "unknown", the constructor's third counter.
  return Found{nullptr, counters_[2]};
}

std::vector<std::tuple<std::string, std::string, uint64_t>> MethodTable::callCounts() const {
  std::vector<std::tuple<std::string, std::string, uint64_t>> counts;
  for (const Counter& c : counters_) {
    counts.emplace_back(c.name, "ok", c.ok.load(std::memory_order_relaxed));
    counts.emplace_back(c.name, "fault", c.fault.load(std::memory_order_relaxed));
  }
  return counts;
}

MethodTable::Counter* MethodTable::counter(const std::string& name) {
  for (Counter& c : counters_) {
    if (c.name == name) return &c;
  }
  counters_.emplace_back(name);
  return &counters_.back();
}

}  // namespace fieldbus
