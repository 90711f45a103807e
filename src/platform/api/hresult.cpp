/*
 * Turns numeric result codes into readable text and into the program's Error values. A constant
 * table pairs codes with messages; system_message searches it, and platform_error combines the
 * text found with the code in hexadecimal. Nothing here changes state, so calls can come in any
 * order.
 */
#include "platform/api/hresult.h"

#include <array>
#include <cstdio>
#include <utility>

namespace alphacut::platform {
namespace {

// Holds failure codes only: S_OK and S_FALSE have no entry and so get no message. A code added to
// the header needs a row here too, or its errors will show the bare number. Each code should
// appear once, because the search stops at the first match.
constexpr std::pair<HRESULT, const char*> kMessages[] = {
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {HRESULT_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {HRESULT_FILE_EXISTS, "The file exists."},
    {HRESULT_DISK_FULL, "There is not enough space on the disk."},
    {HRESULT_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {HRESULT_FILE_INVALID,
     "The volume for a file has been externally altered so that the opened file is no longer "
     "valid."},
    {RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set."},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {MF_E_PLATFORM_NOT_INITIALIZED, "Platform not initialized. Please call MFStartup()."},
    {MF_E_BUFFERTOOSMALL, "The buffer was too small to carry out the requested action."},
    {MF_E_INVALIDREQUEST, "The request is invalid in the current state."},
    {MF_E_INVALIDSTREAMNUMBER, "The stream number provided was invalid."},
    {MF_E_INVALIDMEDIATYPE,
     "The data specified for the media type is invalid, inconsistent, or "
     "not supported by this object."},
    {MF_E_NOTACCEPTING, "The callee is currently not accepting further input."},
    {MF_E_NOT_INITIALIZED,
     "This object needs to be initialized before the requested operation "
     "can be carried out."},
    {MF_E_UNSUPPORTED_REPRESENTATION,
     "The requested representation is not supported by this "
     "object."},
    {MF_E_NO_MORE_TYPES,
     "An object ran out of media types to suggest therefore the requested "
     "chain of streaming objects cannot be completed."},
    {MF_E_UNSUPPORTED_SERVICE, "The object does not support the specified service."},
    {MF_E_UNEXPECTED, "An unexpected error has occurred in the operation requested."},
    {MF_E_INVALIDTYPE, "The type of an object was not valid for the requested operation."},
    {MF_E_INVALID_FILE_FORMAT, "The file is not in the expected format."},
    {MF_E_UNSUPPORTED_BYTESTREAM_TYPE, "The byte stream type of the given URL is unsupported."},
    {MF_E_UNSUPPORTED_TIME_FORMAT, "The given time format is unsupported."},
    {MF_E_BAD_STARTUP_VERSION, "The caller did not supply a sufficient version of the platform."},
    {MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."},
    {MF_E_INVALID_FORMAT, "The data is not in the expected format."},
    {MF_E_TOPO_CODEC_NOT_FOUND, "No suitable transform was found to encode or decode the content."},
    {MF_E_TRANSFORM_TYPE_NOT_SET,
     "A valid type has not been set for this stream or a stream that "
     "it depends on."},
    {MF_E_TRANSFORM_STREAM_CHANGE,
     "A stream change has occurred. Output cannot be produced until "
     "the streams have been renegotiated."},
    {MF_E_TRANSFORM_NEED_MORE_INPUT,
     "The transform cannot produce output until it gets more input "
     "samples."},
    {MF_E_SINK_NO_STREAMS, "The media sink has no streams."},
    {MF_E_NO_SAMPLE_TIMESTAMP, "The sample has no timestamp."},
    {MF_E_NO_SAMPLE_DURATION, "The sample has no duration."},
};

}  // namespace

// Searches the table from the top, which needs no sorting, so rows can be added at any position.
std::string system_message(HRESULT hr) {
  for (const auto& [code, text] : kMessages) {
    if (code == hr) return text;
  }
  // An empty string means the code is unknown; platform_error relies on this to choose its form.
  return {};
}

// E_FAIL becomes "Unspecified error (0x80004005)", while a code without a row, such as 0x80001234,
// becomes just "0x80001234".
Error platform_error(HRESULT hr) {
  // The text takes 11 bytes: "0x", eight digits and the terminating null.
  char code[16];
  // HRESULT is signed and failures are negative, while %X expects an unsigned value. The cast
  // keeps the bits, so -2147467259 prints as 0x80004005. The 08 pads small codes with zeros, so 1
  // prints as 0x00000001.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  const std::string text = system_message(hr);
  // The code is kept beside the message so that the exact result can still be looked up from the
  // error text.
  return Error(text.empty() ? std::string(code) : text + " (" + code + ")");
}

}  // namespace alphacut::platform
