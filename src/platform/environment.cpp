#include "platform/environment.h"

#include <cstdlib>
#include <utility>

namespace halvo {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv matches on the text before the first "=", so a name containing "=" (or a NUL, which
  // would cut it short) could return another variable's value: such names are never set.
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) {
    return std::string(value);
  }
  return std::nullopt;
}

MapEnvironment::MapEnvironment(std::map<std::string, std::string, std::less<>> values)
    : values_(std::move(values)) {}

void MapEnvironment::set(std::string name, std::string value) {
  values_.insert_or_assign(std::move(name), std::move(value));
}

void MapEnvironment::unset(std::string_view name) {
  if (const auto it = values_.find(name); it != values_.end()) {
    values_.erase(it);
  }
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  if (const auto it = values_.find(name); it != values_.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace halvo
