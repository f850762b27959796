/*
 * Formats exceptions for reports: a demangled type name with the message, and the creation stack
 * where the exception carries one.
 */
#include "desktop/errors.hpp"

#include <boost/core/demangle.hpp>
#include <sstream>
#include <typeinfo>

namespace desktop::errors {

StartupError::StartupError(const std::string& message, StartupErrorOptions options)
    : std::runtime_error(message), message_(message), hint_(std::move(options.hint)) {}

// The hint follows after one blank line: "a" with hint "b" gives "a\n\nb".
std::string StartupError::full_message() const {
  if (hint_.empty()) return message_;
  return message_ + "\n\n" + hint_;
}

std::string describe(const std::exception& error) {
  return boost::core::demangle(typeid(error).name()) + "('" + error.what() + "')";
}

std::string stack_text(const std::exception& error) {
  // A cross-cast to the TracedError base; empty when the exception has none.
  const auto* traced = dynamic_cast<const TracedError*>(&error);
  if (traced == nullptr) return {};
  std::ostringstream out;
  out << traced->stack();
  return out.str();
}

}  // namespace desktop::errors
