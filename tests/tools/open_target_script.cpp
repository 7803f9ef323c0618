// Writes the open-target page scripts exactly as the application builds them, for the page-script
// tests under node, which run them against a stubbed page: reads a JSON array of {"kind", "id"}
// on standard input and writes a JSON array of the scripts (null where the builder refuses the
// target) on standard output.

#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/web/halvo_origins_web.h"

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json scripts = nlohmann::json::array();
  try {
    for (const nlohmann::json& target : nlohmann::json::parse(input)) {
      const std::optional<std::string> script = halvo::HalvoWebOrigins::openTargetScript(
          target.at("kind").get<std::string>(), target.at("id").get<std::string>());
      scripts.push_back(script ? nlohmann::json(*script) : nlohmann::json(nullptr));
    }
  } catch (const nlohmann::json::exception& error) {
    std::cerr << "open_target_script: " << error.what() << "\n";
    return 2;
  }
  std::cout << scripts.dump();
  return 0;
}
