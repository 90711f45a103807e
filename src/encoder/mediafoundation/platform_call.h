// Turns platform results into errors: the call's result as the cause under the caller's message.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/unknown.h"

namespace alphacut {

inline Status check_call(platform::HRESULT hr, const std::string& message) {
  if (platform::FAILED(hr)) return fail(platform::platform_error(hr).with_context(message));
  return {};
}

// As check_call, and a call that succeeds without handing back an object fails as E_POINTER.
template <typename T>
Status check_object(platform::HRESULT hr, const platform::ComPtr<T>& object,
                    const std::string& message) {
  if (platform::SUCCEEDED(hr) && !object) hr = platform::E_POINTER;
  return check_call(hr, message);
}

}  // namespace alphacut
