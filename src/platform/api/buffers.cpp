/*
 * Implements lockable memory buffers and the samples that carry them. A buffer tracks its
 * capacity, how many of its bytes are current, and how many locks are open, while the derived
 * class supplies the bytes. A writer locks, fills the bytes, unlocks and then sets the current
 * length, because a newly created buffer counts none as current. A sample shares its buffers by
 * reference and can merge them into one.
 */
#include "platform/api/buffers.h"

#include <cstring>

#include "platform/faults/fault_points.h"

namespace alphacut::platform {

// Allocates on the first call and returns the same bytes afterwards. Bytes handed over at
// construction make held_ non-empty, so they are returned as they are.
BYTE* MemoryBuffer::storage() {
  if (max_length() == 0) return nullptr;
  if (held_.empty()) {
    held_.resize(size_t{max_length()} + kLibrarySpareBytes);  // the writer's to fill
    // Clears only the tail: with max_length 1000, clearing starts at byte 1000 and the first 1000
    // bytes are left to the writer.
    std::memset(held_.data() + max_length(), 0, kLibrarySpareBytes);
  }
  return held_.data();
}

// Both length pointers may be null; only data is required. For a MemoryBuffer the first lock may
// be what allocates the storage.
HRESULT CountedBuffer::Lock(BYTE** data, DWORD* max_length, DWORD* current_length) {
  if (data == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFMediaBuffer::Lock");
  *data = faults::null_result("IMFMediaBuffer::Lock") ? nullptr : locked_bytes();
  if (max_length != nullptr) *max_length = max_length_;
  if (current_length != nullptr) *current_length = current_length_;
  // Locks are counted, not exclusive: two Locks need two Unlocks. A lock counts even when the
  // pointer handed out is null.
  ++locks_;
  return S_OK;
}

HRESULT CountedBuffer::Unlock() {
  AC_PLATFORM_FAULT("IMFMediaBuffer::Unlock");
  // An Unlock without an open Lock is refused, so the count never goes below zero.
  if (locks_ == 0) return MF_E_INVALIDREQUEST;
  --locks_;
  return S_OK;
}

HRESULT CountedBuffer::GetCurrentLength(DWORD* length) const {
  if (length == nullptr) return E_POINTER;
  *length = current_length_;
  return S_OK;
}

HRESULT CountedBuffer::SetCurrentLength(DWORD length) {
  AC_PLATFORM_FAULT("IMFMediaBuffer::SetCurrentLength");
  // A length equal to the capacity is allowed; a larger one is refused and the old length stays.
  if (length > max_length_) return E_INVALIDARG;
  current_length_ = length;
  return S_OK;
}

HRESULT CountedBuffer::GetMaxLength(DWORD* length) const {
  if (length == nullptr) return E_POINTER;
  *length = max_length_;
  return S_OK;
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, ComPtr<IMFMediaBuffer>* buffer) {
  if (buffer == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateMemoryBuffer");
  *buffer =
      faults::null_result("MFCreateMemoryBuffer") ? nullptr : make_object<MemoryBuffer>(max_length);
  return S_OK;
}

HRESULT create_wrapped_memory_buffer(BYTE* data, DWORD max_length,
                                     std::shared_ptr<const void> owner,
                                     ComPtr<IMFMediaBuffer>* buffer) {
  if (buffer == nullptr) return E_POINTER;
  // Null data is accepted only for a buffer of zero bytes.
  if (data == nullptr && max_length > 0) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateMemoryBuffer");
  *buffer = faults::null_result("MFCreateMemoryBuffer")
                ? nullptr
                : make_object<WrappedMemoryBuffer>(data, max_length, std::move(owner));
  return S_OK;
}

HRESULT IMFSample::SetSampleTime(LONGLONG time) {
  AC_PLATFORM_FAULT("IMFSample::SetSampleTime");
  time_ = time;
  return S_OK;
}

HRESULT IMFSample::GetSampleTime(LONGLONG* time) const {
  if (time == nullptr) return E_POINTER;
  // The time is optional, so a sample set to time 0 differs from one whose time was never set.
  if (!time_) return MF_E_NO_SAMPLE_TIMESTAMP;
  *time = *time_;
  return S_OK;
}

HRESULT IMFSample::SetSampleDuration(LONGLONG duration) {
  AC_PLATFORM_FAULT("IMFSample::SetSampleDuration");
  duration_ = duration;
  return S_OK;
}

HRESULT IMFSample::GetSampleDuration(LONGLONG* duration) const {
  if (duration == nullptr) return E_POINTER;
  if (!duration_) return MF_E_NO_SAMPLE_DURATION;
  *duration = *duration_;
  return S_OK;
}

HRESULT IMFSample::AddBuffer(const ComPtr<IMFMediaBuffer>& buffer) {
  AC_PLATFORM_FAULT("IMFSample::AddBuffer");
  if (!buffer) return E_POINTER;
  // Stores a reference, not a copy of the bytes. The order of adding is the order in which the
  // buffers are later joined.
  buffers_.push_back(buffer);
  return S_OK;
}

HRESULT IMFSample::GetBufferCount(DWORD* count) const {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<DWORD>(buffers_.size());
  return S_OK;
}

HRESULT IMFSample::GetBufferByIndex(DWORD index, ComPtr<IMFMediaBuffer>* buffer) const {
  if (buffer == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFSample::GetBufferByIndex");
  if (index >= buffers_.size()) return E_INVALIDARG;
  *buffer = faults::null_result("IMFSample::GetBufferByIndex") ? nullptr : buffers_[index];
  return S_OK;
}

// Joins only the current bytes of each buffer: parts with 100 and 50 current bytes give one buffer
// of 150, whatever their capacities.
HRESULT IMFSample::ConvertToContiguousBuffer(ComPtr<IMFMediaBuffer>* buffer) {
  if (buffer == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMFSample::ConvertToContiguousBuffer");
  if (buffers_.empty()) return E_UNEXPECTED;
  if (faults::null_result("IMFSample::ConvertToContiguousBuffer")) {
    *buffer = nullptr;
    return S_OK;
  }
  if (buffers_.size() == 1) {
    *buffer = buffers_.front();
    return S_OK;
  }
  // Summed in 64 bits because 32-bit lengths could wrap: two parts of 3 GiB make 6442450944, which
  // is over the limit checked below.
  uint64_t total = 0;
  for (const auto& part : buffers_) {
    DWORD length = 0;
    part->GetCurrentLength(&length);
    total += length;
  }
  if (total > UINT32_MAX) return E_OUTOFMEMORY;
  auto joined = make_object<MemoryBuffer>(static_cast<DWORD>(total));
  DWORD offset = 0;
  for (const auto& part : buffers_) {
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(part->Lock(&data, nullptr, &length)) || data == nullptr) return E_UNEXPECTED;
    std::memcpy(joined->storage() + offset, data, length);
    part->Unlock();
    offset += length;
  }
  // A new MemoryBuffer has current length 0, so without this the joined bytes would count as
  // absent.
  joined->SetCurrentLength(offset);
  // The joined buffer replaces the parts, so the next call takes the single-buffer path without
  // copying. A return before this point leaves the sample's list as it was.
  buffers_.assign(1, joined);
  *buffer = joined;
  return S_OK;
}

HRESULT MFCreateSample(ComPtr<IMFSample>* sample) {
  if (sample == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("MFCreateSample");
  *sample = faults::null_result("MFCreateSample") ? nullptr : make_object<IMFSample>();
  return S_OK;
}

}  // namespace alphacut::platform
