// Attribute stores (key -> 32-bit, 64-bit, GUID, double or UTF-8 text value), media types, property
// variants.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform/api/guid.h"
#include "platform/api/unknown.h"
#include "platform/faults/fault_points.h"

namespace alphacut::platform {

class IMFAttributes : public IUnknown {
 public:
  HRESULT GetUINT32(REFGUID key, UINT32* value) const;
  HRESULT GetUINT64(REFGUID key, UINT64* value) const;
  HRESULT GetGUID(REFGUID key, GUID* value) const;
  HRESULT GetDouble(REFGUID key, double* value) const;
  HRESULT GetString(REFGUID key, std::string* value) const;
  HRESULT SetUINT32(REFGUID key, UINT32 value);
  HRESULT SetUINT64(REFGUID key, UINT64 value);
  HRESULT SetGUID(REFGUID key, REFGUID value);
  HRESULT SetDouble(REFGUID key, double value);
  HRESULT SetString(REFGUID key, std::string_view value);
  HRESULT DeleteItem(REFGUID key);
  HRESULT CopyAllItems(IMFAttributes* destination) const;
  UINT32 GetCount() const { return static_cast<UINT32>(items_.size()); }

 private:
  using Value = std::variant<UINT32, UINT64, GUID, double, std::string>;
  template <typename T>
  HRESULT get(faults::Call call, REFGUID key, T* value) const;
  template <typename T>
  HRESULT set(faults::Call call, REFGUID key, T value);
  std::map<GUID, Value> items_;
};

class IMFMediaType : public IMFAttributes {};

HRESULT MFCreateAttributes(ComPtr<IMFAttributes>* attributes, UINT32 initial_size);
HRESULT MFCreateMediaType(ComPtr<IMFMediaType>* type);

// Packs two 32-bit values the way frame sizes and ratios are stored: high in the upper half.
constexpr UINT64 pack_2x32(UINT32 high, UINT32 low) {
  return (UINT64{high} << 32) | low;
}
constexpr UINT32 high_32(UINT64 packed) {
  return static_cast<UINT32>(packed >> 32);
}
constexpr UINT32 low_32(UINT64 packed) {
  return static_cast<UINT32>(packed);
}

// A tagged value as presentation attributes return it.
struct PROPVARIANT {
  std::variant<std::monostate, int64_t, UINT64, UINT32> value;
};
HRESULT PropVariantToInt64(const PROPVARIANT& variant, LONGLONG* out);
void PropVariantClear(PROPVARIANT* variant);

// A tagged value as codec properties take it.
enum VARTYPE : uint16_t { VT_EMPTY = 0, VT_BOOL = 11, VT_UI4 = 19 };
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  UINT32 ulVal = 0;
  int16_t boolVal = 0;
};
void VariantInit(VARIANT* variant);
HRESULT VariantClear(VARIANT* variant);

}  // namespace alphacut::platform
