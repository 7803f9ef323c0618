// Feeds arbitrary bytes to the readers that stand in front of a decoder: the image header checks
// and the notification service's request lines. Neither may crash, read out of bounds or throw.
// A line that the JSON reader takes as a request must be one for the line reader as well, with
// the same content: the line reader judges by the grammar alone and refuses nothing valid.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/decoding_error.h"
#include "base/json.h"
#include "notification-service/host_protocol.h"
#include "shared/image_sniffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void fuzzImageHeaders(std::string_view bytes) {
  if (const auto format = halvo::recognizeImageFormat(bytes)) (void)halvo::readImagePixelSize(bytes, *format);
  // Every reader on every input, whatever its magic bytes say.
  for (const auto format : {halvo::ImageFormat::jpeg, halvo::ImageFormat::png, halvo::ImageFormat::gif,
                            halvo::ImageFormat::webp, halvo::ImageFormat::heic}) {
    (void)halvo::readImagePixelSize(bytes, format);
  }
}

void fuzzHostLine(std::string_view line) {
  const std::optional<halvo::HostProtocol::Message> message = halvo::HostProtocol::parseLine(line);
  nlohmann::json read;
  try {
    read = halvo::parseJson(line);
  } catch (const halvo::DecodingError&) {
    return;
  }
  const auto type = read.is_object() ? read.find("type") : read.end();
  if (!read.is_object() || type == read.end() || *type != "request") return;
  const auto id = read.find("id");
  const auto content = read.find("content");
  if (id == read.end() || !id->is_string() || content == read.end() || !content->is_object()) return;
  check(message && std::holds_alternative<halvo::HostProtocol::Request>(*message));
  const auto& request = std::get<halvo::HostProtocol::Request>(*message);
  check(request.content == *content);
  check(halvo::parseJson(request.idText) == *id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzzImageHeaders(bytes);
  fuzzHostLine(bytes);
  return 0;
}
