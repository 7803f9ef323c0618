#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The process environment as the system reads it. Components take it as a parameter so that
// tests and programs can pin values without touching the real environment of the process.
class Environment {
 public:
  virtual ~Environment() = default;

  // The value of the variable, or none when it is not set. A variable set to the empty string
  // is present with an empty value; callers that treat empty as unset say so themselves.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of this process, read afresh at every call so that a value changed
// after start-up is seen by the next reader.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// A fixed set of variables, for tests and for programs that pin values.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> values);

  void set(std::string name, std::string value);
  void unset(std::string_view name);

  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace halvo
