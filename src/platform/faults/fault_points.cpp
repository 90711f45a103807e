/*
 * Holds the installed table; the release store and acquire load let other threads see its contents
 * fully built.
 */
#include "platform/faults/fault_points.h"

#include <atomic>

namespace alphacut::platform::faults {
namespace {
std::atomic<FaultTable*> installed{nullptr};
}  // namespace

FaultTable* active() {
  return installed.load(std::memory_order_acquire);
}
void install(FaultTable* table) {
  installed.store(table, std::memory_order_release);
}

}  // namespace alphacut::platform::faults
