// Error values: an ordered chain of messages, outermost first, and the Result types built on them.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace alphacut {

// A failure carried as a value. The chain holds the outermost message at index 0, then each cause.
// Move-only so that an error is handed on, never silently duplicated.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // Returns this error as the cause of a new outermost message.
  Error with_context(std::string outer) &&;
  // Returns this error with `cause` (and its whole chain) appended below the current messages.
  Error with_cause(Error cause) &&;

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined with ": ", for messages that embed another error in full.
  std::string joined() const;

 private:
  std::vector<std::string> chain_;
};

// A value or an error. [[nodiscard]], so that a result dropped by accident does not compile (the
// build treats the warning as an error); drop_hint_error is the one way to drop one on purpose.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

// Builds the failure alternative of any Result from one message.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Drops an error on purpose: hints that may fail without failing the run go through here, so every
// deliberate drop can be found by searching for this name.
template <typename T>
void drop_hint_error(Result<T>&& result) {
  (void)result;
}

}  // namespace alphacut

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value (nothing for Status).
#define AC_TRY(expr)                                                                 \
  ({                                                                                 \
    auto&& ac_try_result_ = (expr);                                                  \
    if (!ac_try_result_) return ::alphacut::fail(std::move(ac_try_result_).error()); \
    std::move(ac_try_result_).value();                                               \
  })

// As AC_TRY, but puts `context` (a std::string expression, evaluated only on failure) in front of
// the error.
#define AC_TRY_CONTEXT(expr, context)                                                   \
  ({                                                                                    \
    auto&& ac_try_result_ = (expr);                                                     \
    if (!ac_try_result_)                                                                \
      return ::alphacut::fail(std::move(ac_try_result_).error().with_context(context)); \
    std::move(ac_try_result_).value();                                                  \
  })
