// Where the platform layer asks whether a test wants a call to fail. The product never sets faults;
// the test-only library alphacut_platform_testing installs them (platform/testing/fault_plan.h).
#pragma once

#include <optional>
#include <string_view>

#include "platform/guid.h"
#include "platform/hresult.h"

namespace alphacut::platform::faults {

// Decisions a fault table can take for one call. Every query counts as one occurrence of the call.
class FaultTable {
 public:
  virtual ~FaultTable() = default;
  // A failure code for this occurrence of `call` (with the attribute key, where the call has one).
  virtual std::optional<HRESULT> failure(std::string_view call, const GUID* key) = 0;
  // True when this occurrence should report success but hand back no object.
  virtual bool null_result(std::string_view call) = 0;
  // True when attribute `key` should look absent wherever the layer stores it.
  virtual bool omit_attribute(const GUID& key) = 0;
  // A value the layer should report instead of its own for a named knob (pitch, stride, ...).
  virtual std::optional<int64_t> override_value(std::string_view knob) = 0;
};

// The installed table, or null (the normal case).
FaultTable* active();
void install(FaultTable* table);

// Shorthands for call sites; each is a single pointer test when no table is installed.
inline std::optional<HRESULT> failure(std::string_view call, const GUID* key = nullptr) {
  FaultTable* table = active();
  return table ? table->failure(call, key) : std::nullopt;
}
inline bool null_result(std::string_view call) {
  FaultTable* table = active();
  return table && table->null_result(call);
}
inline bool omit_attribute(const GUID& key) {
  FaultTable* table = active();
  return table && table->omit_attribute(key);
}
inline std::optional<int64_t> override_value(std::string_view knob) {
  FaultTable* table = active();
  return table ? table->override_value(knob) : std::nullopt;
}

}  // namespace alphacut::platform::faults

// Returns the injected failure code of `call` from the enclosing platform function, if any.
#define AC_PLATFORM_FAULT(call)                                                          \
  do {                                                                                   \
    if (auto ac_fault_ = ::alphacut::platform::faults::failure(call)) return *ac_fault_; \
  } while (0)
