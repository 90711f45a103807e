/*
 * Start-up here is pure counting. COM's count and mode are thread-local and need no lock, while
 * the platform's count is one atomic that threads share; neither drops below zero.
 */
#include "platform/api/startup.h"

#include <atomic>

#include "platform/faults/fault_points.h"

namespace alphacut::platform {
namespace {

struct ThreadApartment {
  int count = 0;
  DWORD mode = COINIT_MULTITHREADED;
};
thread_local ThreadApartment apartment;
std::atomic<int> startups{0};

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
  if (reserved != nullptr) return E_INVALIDARG;
  AC_PLATFORM_FAULT("CoInitializeEx");
  // The mode binds only while the count is above zero; back at zero, the thread may choose
  // another.
  if (apartment.count > 0 && apartment.mode != coinit) return RPC_E_CHANGED_MODE;
  apartment.mode = coinit;
  return apartment.count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (apartment.count > 0) --apartment.count;
}

HRESULT MFStartup(uint32_t version, DWORD /*flags*/) {
  AC_PLATFORM_FAULT("MFStartup");
  if (version != MF_API_VERSION) return MF_E_BAD_STARTUP_VERSION;
  ++startups;
  return S_OK;
}

HRESULT MFShutdown() {
  AC_PLATFORM_FAULT("MFShutdown");
  int current = startups.load();
  // A failed exchange reloads current, so two threads racing for the last start-up cannot both
  // take it.
  while (current > 0 && !startups.compare_exchange_weak(current, current - 1)) {
  }
  return current > 0 ? S_OK : MF_E_PLATFORM_NOT_INITIALIZED;
}

int com_initialization_count() {
  return apartment.count;
}
int platform_startup_count() {
  return startups.load();
}

}  // namespace alphacut::platform
