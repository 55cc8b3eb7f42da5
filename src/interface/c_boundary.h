// What every exported C function shares: the calling thread's error text and
// the guard that keeps exceptions from crossing the C boundary.
#ifndef KELVORA_INTERFACE_C_BOUNDARY_H
#define KELVORA_INTERFACE_C_BOUNDARY_H

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>

namespace kelvora::detail {

// The calling thread's error text, empty until a call on this thread failed.
std::string& threadErrorText();

// Must not throw: it runs inside the catch handlers of the C boundary.
void setThreadErrorText(const char* text) noexcept;

// The text a host sees for a failure: messages that the geometry and
// container libraries raise in terms of their own code (a template signature,
// "number of points < 3") become sentences about the scan, a container grown
// beyond what can be addressed "not enough memory for the analysis (...)";
// every other message is kept as it is.
std::string hostErrorText(const std::string& message);

// setThreadErrorText(hostErrorText(message)); must not throw either.
void setThreadErrorFrom(const std::exception& error) noexcept;

// After an allocation failed: "not enough memory for the analysis (...)"
// with the memory the process may use. Must not throw.
void setOutOfMemoryText() noexcept;

// The argument check of the entries that take a point array: every record in
// `required` given, and the points unless `count` is 0. A failure sets the
// error text "Invalid native API arguments" and leaves the records alone.
bool acceptPointArguments(const double* points, std::uint64_t count,
                          std::initializer_list<const void*> required) noexcept;

// Runs the body of a C entry: returns 0 when it completes and 1 when it
// throws, after `onFailure` has released what the call handed out and the
// thread's error text holds the exception's message. `onFailure` must not
// throw.
template <typename Body, typename OnFailure>
std::int32_t guardedCall(Body&& body, OnFailure&& onFailure) noexcept {
  try {
    body();
    return 0;
  } catch (const std::bad_alloc&) {
    onFailure();
    setOutOfMemoryText();
  } catch (const std::exception& error) {
    onFailure();
    setThreadErrorFrom(error);
  } catch (...) {
    onFailure();
    setThreadErrorText("Unknown Kelvora native error");
  }
  return 1;
}

}  // namespace kelvora::detail

#endif
