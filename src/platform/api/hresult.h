// Result codes of the media platform layer: 32-bit HRESULT-style values, each with a system
// message.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace alphacut::platform {

using HRESULT = int32_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using DWORD = uint32_t;
using LONG = int32_t;
using LONGLONG = int64_t;
using BYTE = uint8_t;

constexpr HRESULT hresult(uint32_t bits) {
  return static_cast<HRESULT>(bits);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresult(0x80004002);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_ABORT = hresult(0x80004004);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = hresult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT HRESULT_FILE_NOT_FOUND = hresult(0x80070002);
inline constexpr HRESULT HRESULT_FILE_EXISTS = hresult(0x80070050);
inline constexpr HRESULT HRESULT_DISK_FULL = hresult(0x80070070);
inline constexpr HRESULT HRESULT_FILE_TOO_LARGE = hresult(0x800700DF);
inline constexpr HRESULT HRESULT_FILE_INVALID = hresult(0x800703EE);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hresult(0x80010106);
inline constexpr HRESULT CO_E_NOTINITIALIZED = hresult(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = hresult(0x80040154);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresult(0x80040110);
inline constexpr HRESULT MF_E_PLATFORM_NOT_INITIALIZED = hresult(0xC00D36B0);
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = hresult(0xC00D36B1);
inline constexpr HRESULT MF_E_INVALIDREQUEST = hresult(0xC00D36B2);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = hresult(0xC00D36B3);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = hresult(0xC00D36B4);
inline constexpr HRESULT MF_E_NOTACCEPTING = hresult(0xC00D36B5);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = hresult(0xC00D36B6);
inline constexpr HRESULT MF_E_UNSUPPORTED_REPRESENTATION = hresult(0xC00D36B7);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = hresult(0xC00D36B9);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = hresult(0xC00D36BA);
inline constexpr HRESULT MF_E_UNEXPECTED = hresult(0xC00D36BB);
inline constexpr HRESULT MF_E_INVALIDTYPE = hresult(0xC00D36BD);
inline constexpr HRESULT MF_E_INVALID_FILE_FORMAT = hresult(0xC00D36C0);
inline constexpr HRESULT MF_E_UNSUPPORTED_BYTESTREAM_TYPE = hresult(0xC00D36C4);
inline constexpr HRESULT MF_E_UNSUPPORTED_TIME_FORMAT = hresult(0xC00D36C5);
inline constexpr HRESULT MF_E_BAD_STARTUP_VERSION = hresult(0xC00D36E3);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = hresult(0xC00D36E6);
inline constexpr HRESULT MF_E_INVALID_FORMAT = hresult(0xC00D3E8C);
inline constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = hresult(0xC00D5212);
inline constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = hresult(0xC00D6D60);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = hresult(0xC00D6D61);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = hresult(0xC00D6D72);
inline constexpr HRESULT MF_E_SINK_NO_STREAMS = hresult(0xC00D4A44);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = hresult(0xC00D36D0);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = hresult(0xC00D36CF);

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

// The result code for an operating-system error number (errno) of a file operation, converted
// as the layer converts the same error met inside FFmpeg, so it carries the system's message.
HRESULT hresult_from_errno(int error);

// The system's message for a code, or an empty string when it has none.
std::string system_message(HRESULT hr);

// A failed platform call as an error: "{system message} (0x{8 upper-case hex digits})", or the code
// alone in that form when the system has no message.
Error platform_error(HRESULT hr);

}  // namespace alphacut::platform
