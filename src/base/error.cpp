/*
 * Grows an error's chain at either end and flattens it; both growers consume the error they are
 * called on.
 */
#include "base/error.h"

namespace alphacut {

Error Error::with_context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::with_cause(Error cause) && {
  for (auto& message : cause.chain_) chain_.push_back(std::move(message));
  return std::move(*this);
}

std::string Error::joined() const {
  std::string text;
  for (const auto& message : chain_) {
    // Testing the text, not the position, means empty leading messages add no separator.
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

}  // namespace alphacut
