/*
 * Implements a typed key-value store, the creation calls for stores and media types, and the reset
 * and conversion of tagged values. The public getters and setters forward to two private
 * templates, which share one map and pass the call's name to the fault layer before touching it.
 * The creation calls can succeed and still hand out null, so a caller has to check the pointer as
 * well as the result.
 */
#include "platform/api/attributes.h"

#include "platform/faults/fault_points.h"

namespace alphacut::platform {

// Types must match exactly: a value stored as UINT32 and read with GetUINT64 gives
// MF_E_INVALIDTYPE, with no widening. On every failure *value keeps what it held.
template <typename T>
HRESULT IMFAttributes::get(faults::Call call, REFGUID key, T* value) const {
  if (value == nullptr) return E_POINTER;
  if (auto fault = faults::failure(call, &key)) return *fault;
  // An omitted key gives the same result as one that was never set.
  if (faults::omit_attribute(key)) return MF_E_ATTRIBUTENOTFOUND;
  const auto it = items_.find(key);
  if (it == items_.end()) return MF_E_ATTRIBUTENOTFOUND;
  const T* stored = std::get_if<T>(&it->second);
  if (stored == nullptr) return MF_E_INVALIDTYPE;
  *value = *stored;
  return S_OK;
}

template <typename T>
HRESULT IMFAttributes::set(faults::Call call, REFGUID key, T value) {
  if (auto fault = faults::failure(call, &key)) return *fault;
  // Replaces the old value together with its type, so a key set as UINT32 and then as a string
  // afterwards reads only as a string.
  items_[key] = std::move(value);
  return S_OK;
}

HRESULT IMFAttributes::GetUINT32(REFGUID key, UINT32* value) const {
  return get("IMFAttributes::GetUINT32", key, value);
}
HRESULT IMFAttributes::GetUINT64(REFGUID key, UINT64* value) const {
  return get("IMFAttributes::GetUINT64", key, value);
}
HRESULT IMFAttributes::GetGUID(REFGUID key, GUID* value) const {
  return get("IMFAttributes::GetGUID", key, value);
}
HRESULT IMFAttributes::GetDouble(REFGUID key, double* value) const {
  return get("IMFAttributes::GetDouble", key, value);
}
HRESULT IMFAttributes::GetString(REFGUID key, std::string* value) const {
  return get("IMFAttributes::GetString", key, value);
}
HRESULT IMFAttributes::SetUINT32(REFGUID key, UINT32 value) {
  return set("IMFAttributes::SetUINT32", key, value);
}
HRESULT IMFAttributes::SetUINT64(REFGUID key, UINT64 value) {
  return set("IMFAttributes::SetUINT64", key, value);
}
HRESULT IMFAttributes::SetGUID(REFGUID key, REFGUID value) {
  return set("IMFAttributes::SetGUID", key, GUID(value));
}
HRESULT IMFAttributes::SetDouble(REFGUID key, double value) {
  return set("IMFAttributes::SetDouble", key, value);
}

// The copy into std::string lets the caller's text go away, and it is the text type the variant
// can hold.
HRESULT IMFAttributes::SetString(REFGUID key, std::string_view value) {
  return set("IMFAttributes::SetString", key, std::string(value));
}

// Deleting an absent key also succeeds.
HRESULT IMFAttributes::DeleteItem(REFGUID key) {
  items_.erase(key);
  return S_OK;
}

// Merges into the destination: equal keys are overwritten, its other keys stay. For a sample, only
// attributes are copied, not its buffers or times.
HRESULT IMFAttributes::CopyAllItems(IMFAttributes* destination) const {
  if (destination == nullptr) return E_POINTER;
  for (const auto& [key, value] : items_) destination->items_[key] = value;
  return S_OK;
}

HRESULT MFCreateAttributes(ComPtr<IMFAttributes>* attributes, UINT32 /*initial_size*/) {
  if (attributes == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateAttributes");
  *attributes = faults::null_result("MFCreateAttributes") ? nullptr : make_object<IMFAttributes>();
  return S_OK;
}

HRESULT MFCreateMediaType(ComPtr<IMFMediaType>* type) {
  if (type == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateMediaType");
  *type = faults::null_result("MFCreateMediaType") ? nullptr : make_object<IMFMediaType>();
  return S_OK;
}

HRESULT PropVariantToInt64(const PROPVARIANT& variant, LONGLONG* out) {
  if (out == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("PropVariantToInt64");
  if (const auto* v = std::get_if<int64_t>(&variant.value)) {
    *out = *v;
  } else if (const auto* u = std::get_if<UINT64>(&variant.value)) {
    // INT64_MAX itself still converts; 9223372036854775808, one more, is refused and *out stays
    // unchanged.
    if (*u > static_cast<UINT64>(INT64_MAX)) return hresult(0x80070216);  // arithmetic overflow
    *out = static_cast<LONGLONG>(*u);
  } else if (const auto* w = std::get_if<UINT32>(&variant.value)) {
    *out = *w;
  } else {
    // Reached for an empty variant, such as one that PropVariantClear has reset.
    return E_INVALIDARG;
  }
  return S_OK;
}

void PropVariantClear(PROPVARIANT* variant) {
  if (variant != nullptr) variant->value = std::monostate{};
}

void VariantInit(VARIANT* variant) {
  if (variant != nullptr) *variant = VARIANT{};
}

HRESULT VariantClear(VARIANT* variant) {
  if (variant == nullptr) return E_POINTER;
  *variant = VARIANT{};
  return S_OK;
}

}  // namespace alphacut::platform
