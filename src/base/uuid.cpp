/*
 * Holds a UUID as 16 raw bytes. parse reads the 36-character hyphenated text form in either letter
 * case. random fills the bytes from getrandom and then sets the version 4 and variant bits.
 * upperString and lowerString print the bytes in the same 8-4-4-4-12 layout with upper- or
 * lower-case hex digits. The std::hash specialisation folds the bytes with the FNV-1a scheme.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace halvo {
namespace {

constexpr std::size_t kTextLength = 36;

// These indexes put the hyphens between the 8-4-4-4-12 digit groups, the same places format
// inserts them before bytes 4, 6, 8 and 10.
bool isHyphenPosition(std::size_t index) {
  return index == 8 || index == 13 || index == 18 || index == 23;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
  std::string text;
  text.reserve(kTextLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  // Each index that is not a hyphen starts a two-digit byte, and ++i skips the second digit.
  // Because the hyphens sit at fixed places, the 32 digits always pair up into exactly 16 bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int high = hexValue(text[i]);
    const int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes_[byte++] = static_cast<std::uint8_t>((high << 4) | low);
    ++i;
  }
  return uuid;
}

Uuid Uuid::random() {
  Uuid uuid;
  std::size_t filled = 0;
  // getrandom can return fewer bytes than asked for, so the loop requests only the remainder. A
  // call interrupted by a signal (EINTR) is simply retried.
  while (filled < uuid.bytes_.size()) {
    const ssize_t got = ::getrandom(uuid.bytes_.data() + filled, uuid.bytes_.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

std::string Uuid::upperString() const {
  return format(bytes_, "0123456789ABCDEF");
}

std::string Uuid::lowerString() const {
  return format(bytes_, "0123456789abcdef");
}

}  // namespace halvo

// Each byte is XORed in and then multiplied by the FNV prime, so equal UUIDs always hash equally,
// and every byte's position affects the result.
std::size_t std::hash<halvo::Uuid>::operator()(const halvo::Uuid& uuid) const noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint8_t byte : uuid.bytes_) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}
