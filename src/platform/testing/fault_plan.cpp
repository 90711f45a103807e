/*
 * Decides which platform calls fail, from rules a test adds through chained setters. Failure and
 * null-object rules share one list, tried in the order added, and the first that fires ends the
 * search. Later rules do not count that call, so their order matters.
 */
#include "platform/testing/fault_plan.h"

#include <algorithm>

namespace alphacut::platform::testing {

FaultPlan& FaultPlan::fail(faults::Call call, HRESULT hr, Occurrences when,
                           std::optional<GUID> key) {
  rules_.push_back({call, key, hr, when});
  return *this;
}

FaultPlan& FaultPlan::null_object(faults::ObjectCall call, Occurrences when) {
  rules_.push_back({call, std::nullopt, std::nullopt, when});
  return *this;
}

FaultPlan& FaultPlan::omit(const GUID& key) {
  omitted_.push_back(key);
  return *this;
}

FaultPlan& FaultPlan::set_value(faults::Knob knob, int64_t value) {
  values_[knob.index()] = value;
  return *this;
}

uint32_t FaultPlan::calls(faults::Call call) const {
  return calls_[call.index()];
}

// With skip 2 and count 1, indices 0 and 1 pass, 2 fires and 3 passes. Subtracting the skip avoids
// overflowing skip + count at the default count.
bool FaultPlan::fires(Rule& rule) {
  const uint32_t index = rule.seen++;
  return index >= rule.when.skip && index - rule.when.skip < rule.when.count;
}

std::optional<HRESULT> FaultPlan::failure(faults::Call call, const GUID* key) {
  ++calls_[call.index()];
  for (Rule& rule : rules_) {
    if (!rule.hr || rule.call != call) continue;
    // Tested before fires(), so calls on another key do not advance the rule's count.
    if (rule.key && (key == nullptr || !(*rule.key == *key))) continue;
    if (fires(rule)) return rule.hr;
  }
  return std::nullopt;
}

bool FaultPlan::null_result(faults::ObjectCall call) {
  for (Rule& rule : rules_) {
    if (!rule.hr && rule.call == call && fires(rule)) return true;
  }
  return false;
}

bool FaultPlan::omit_attribute(const GUID& key) {
  return std::find(omitted_.begin(), omitted_.end(), key) != omitted_.end();
}

std::optional<int64_t> FaultPlan::override_value(faults::Knob knob) {
  return values_[knob.index()];
}

}  // namespace alphacut::platform::testing
