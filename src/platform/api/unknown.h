// Reference-counted platform objects: every object derives from IUnknown and is held by ComPtr.
#pragma once

#include <memory>

#include "platform/api/hresult.h"

namespace alphacut::platform {

class IUnknown;

// The owning reference to a platform object; the object is released when the last reference goes.
template <typename T>
using ComPtr = std::shared_ptr<T>;

class IUnknown : public std::enable_shared_from_this<IUnknown> {
 public:
  virtual ~IUnknown() = default;
  IUnknown() = default;
  IUnknown(const IUnknown&) = delete;
  IUnknown& operator=(const IUnknown&) = delete;

  // Another interface of the same object; E_NOINTERFACE (and a null result) when it has none.
  template <typename T>
  HRESULT QueryInterface(ComPtr<T>* out) {
    if (out == nullptr) return E_POINTER;
    *out = std::dynamic_pointer_cast<T>(shared_from_this());
    return *out ? S_OK : E_NOINTERFACE;
  }
};

// Creates a platform object owned by a ComPtr.
template <typename T, typename... Args>
ComPtr<T> make_object(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace alphacut::platform
