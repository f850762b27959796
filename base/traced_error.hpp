#pragma once
#include <boost/stacktrace.hpp>

namespace base::traced_error {

// Mixed into the project's own exceptions: the stack where the error was made, for the log.
class TracedError {
 public:
  TracedError() : stack_(boost::stacktrace::stacktrace()) {}
  virtual ~TracedError() = default;
  const boost::stacktrace::stacktrace& stack() const noexcept { return stack_; }

 private:
  boost::stacktrace::stacktrace stack_;
};

}  // namespace base::traced_error
