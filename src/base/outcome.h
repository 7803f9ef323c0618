#pragma once

#include <exception>
#include <optional>

namespace halvo {

// How a spawned task ended: its value, or the exception it threw.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;

  bool succeeded() const { return !error && value.has_value(); }
  T& get() {
    if (error) std::rethrow_exception(error);
    return *value;
  }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
  bool finished = false;

  bool succeeded() const { return finished && !error; }
  void get() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace halvo
