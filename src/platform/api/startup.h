// Apartment and platform start-up. COM initialisation is counted per thread, platform start-up per
// process, so that each object can undo exactly what it did.
#pragma once

#include "platform/api/hresult.h"

namespace alphacut::platform {

enum COINIT : DWORD { COINIT_MULTITHREADED = 0x0, COINIT_APARTMENTTHREADED = 0x2 };
inline constexpr uint32_t MF_API_VERSION = 0x70;
inline constexpr DWORD MFSTARTUP_NOSOCKET = 0x1;
inline constexpr DWORD MFSTARTUP_FULL = 0x0;

// S_OK for the thread's first initialisation, S_FALSE for a further one in the same mode,
// RPC_E_CHANGED_MODE (nothing counted) for another mode. Each success needs one CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Starts the platform (counted); MF_E_BAD_STARTUP_VERSION for another version.
HRESULT MFStartup(uint32_t version, DWORD flags);
// Undoes one successful MFStartup; MF_E_PLATFORM_NOT_INITIALIZED when none is outstanding.
HRESULT MFShutdown();

// Observers for tests: the calling thread's COM count and the process's start-up count.
int com_initialization_count();
int platform_startup_count();

}  // namespace alphacut::platform
