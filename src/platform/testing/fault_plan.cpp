#include "platform/testing/fault_plan.h"

#include <algorithm>

namespace alphacut::platform::testing {

FaultPlan& FaultPlan::fail(std::string call, HRESULT hr, Occurrences when,
                           std::optional<GUID> key) {
  rules_.push_back({std::move(call), key, hr, when});
  return *this;
}

FaultPlan& FaultPlan::null_object(std::string call, Occurrences when) {
  rules_.push_back({std::move(call), std::nullopt, std::nullopt, when});
  return *this;
}

FaultPlan& FaultPlan::omit(const GUID& key) {
  omitted_.push_back(key);
  return *this;
}

FaultPlan& FaultPlan::set_value(std::string knob, int64_t value) {
  values_[std::move(knob)] = value;
  return *this;
}

uint32_t FaultPlan::calls(const std::string& call) const {
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

bool FaultPlan::fires(Rule& rule) {
  const uint32_t index = rule.seen++;
  return index >= rule.when.skip && index - rule.when.skip < rule.when.count;
}

std::optional<HRESULT> FaultPlan::failure(std::string_view call, const GUID* key) {
  ++calls_[std::string(call)];
  for (Rule& rule : rules_) {
    if (!rule.hr || rule.call != call) continue;
    if (rule.key && (key == nullptr || !(*rule.key == *key))) continue;
    if (fires(rule)) return rule.hr;
  }
  return std::nullopt;
}

bool FaultPlan::null_result(std::string_view call) {
  for (Rule& rule : rules_) {
    if (!rule.hr && rule.call == call && fires(rule)) return true;
  }
  return false;
}

bool FaultPlan::omit_attribute(const GUID& key) {
  return std::find(omitted_.begin(), omitted_.end(), key) != omitted_.end();
}

std::optional<int64_t> FaultPlan::override_value(std::string_view knob) {
  const auto it = values_.find(knob);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace alphacut::platform::testing
