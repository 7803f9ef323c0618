#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// A 128-bit UUID. Records write the upper-case text and read either case; identifiers sent in
// request paths use the lower-case text.
class Uuid {
 public:
  // The nil UUID, so that records holding a Uuid can be built field by field.
  Uuid() = default;

  // Accepts exactly the 8-4-4-4-12 hexadecimal form, in either letter case. Braces, surrounding
  // space and the 32-digit form without hyphens are refused, so that a stored value written by
  // anything else is not silently taken for one of ours.
  static std::optional<Uuid> parse(std::string_view text);

  // A version 4 UUID from the kernel's random source; throws std::system_error when that fails.
  static Uuid random();

  std::string upperString() const;
  std::string lowerString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

 private:
  friend struct std::hash<Uuid>;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace halvo

template <>
struct std::hash<halvo::Uuid> {
  std::size_t operator()(const halvo::Uuid& uuid) const noexcept;
};
