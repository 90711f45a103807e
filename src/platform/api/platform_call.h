// The one way the stages turn a platform call's result into an error: the caller's message on top,
// the platform's error (its system message and result code) as the cause. Also the one media type
// set-up and buffer-lock owner both stages share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/api/attributes.h"
#include "platform/api/buffers.h"
#include "platform/api/unknown.h"

namespace alphacut::platform {

// Releases a locked buffer's lock when it goes out of scope; Unlock's own result does not matter
// on any path.
struct BufferUnlock {
  void operator()(IMFMediaBuffer* buffer) const { (void)buffer->Unlock(); }
};
using BufferLock = std::unique_ptr<IMFMediaBuffer, BufferUnlock>;

// The error of a failed call: `message` over the platform error of `hr`.
inline Error call_error(HRESULT hr, std::string message) {
  return platform_error(hr).with_context(std::move(message));
}

// Fails with call_error when `hr` is a failure code.
inline Status check_call(HRESULT hr, const std::string& message) {
  if (FAILED(hr)) return fail(call_error(hr, message));
  return {};
}

// As check_call; a call that reports success but hands back no object (a ComPtr or other owner that
// is empty) fails as E_POINTER under the same message.
template <typename Owner>
Status check_object(HRESULT hr, const Owner& object, const std::string& message) {
  if (SUCCEEDED(hr) && !object) hr = E_POINTER;
  return check_call(hr, message);
}

// A new video media type of `subtype`. The errors name the type by `label` ("failed to create
// {label} media type", "failed to set {label} media major type", "... media subtype").
inline Result<ComPtr<IMFMediaType>> video_media_type(const GUID& subtype, std::string_view label) {
  const std::string name(label);
  ComPtr<IMFMediaType> type;
  AC_TRY(check_object(MFCreateMediaType(&type), type, "failed to create " + name + " media type"));
  AC_TRY(check_call(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video),
                    "failed to set " + name + " media major type"));
  AC_TRY(check_call(type->SetGUID(MF_MT_SUBTYPE, subtype),
                    "failed to set " + name + " media subtype"));
  return type;
}

}  // namespace alphacut::platform
