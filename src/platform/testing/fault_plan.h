// Test-only fault injection for the platform layer: a plan of calls to fail, objects to withhold,
// attributes to hide and values to override, active while the plan object lives. Calls and knobs
// are named as platform/faults/fault_points.h declares them; any other name does not compile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/api/guid.h"
#include "platform/api/hresult.h"
#include "platform/faults/fault_points.h"

namespace alphacut::platform::testing {

struct Occurrences {
  uint32_t skip = 0;            // matching calls that pass before the first fault
  uint32_t count = UINT32_MAX;  // faults to inject after that
};

class FaultPlan final : public faults::FaultTable {
 public:
  FaultPlan() { faults::install(this); }
  ~FaultPlan() override { faults::install(nullptr); }
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;

  // Makes `call` (e.g. "MFStartup", "IMFSourceReader::ReadSample") fail with `hr`; with `key`, only
  // the calls on that attribute.
  FaultPlan& fail(faults::Call call, HRESULT hr, Occurrences when = {},
                  std::optional<GUID> key = std::nullopt);
  // Makes `call` report success while handing back no object.
  FaultPlan& null_object(faults::ObjectCall call, Occurrences when = {});
  // Makes attribute `key` look absent.
  FaultPlan& omit(const GUID& key);
  // Reports `value` for a knob the layer exposes (e.g. "decoded.pitch").
  FaultPlan& set_value(faults::Knob knob, int64_t value);

  // How often `call` was seen (whether or not it failed).
  uint32_t calls(faults::Call call) const;

  std::optional<HRESULT> failure(faults::Call call, const GUID* key) override;
  bool null_result(faults::ObjectCall call) override;
  bool omit_attribute(const GUID& key) override;
  std::optional<int64_t> override_value(faults::Knob knob) override;

 private:
  struct Rule {
    faults::Call call;
    std::optional<GUID> key;
    std::optional<HRESULT> hr;  // absent: a null-object rule
    Occurrences when;
    uint32_t seen = 0;
  };
  bool fires(Rule& rule);
  std::vector<Rule> rules_;
  std::vector<GUID> omitted_;
  std::array<std::optional<int64_t>, std::size(faults::kKnobs)> values_{};
  std::array<uint32_t, std::size(faults::kCallPoints)> calls_{};
};

}  // namespace alphacut::platform::testing
