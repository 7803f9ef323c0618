#include "notification-service/host_protocol.h"

#include "base/decoding_error.h"
#include "base/json.h"

namespace halvo {

namespace {

constexpr std::string_view kRequestType = "request";
constexpr std::string_view kTimeWillExpireType = "timeWillExpire";

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<HostProtocol::Message> HostProtocol::parseLine(std::string_view line) {
  if (line.size() > kMaxLineBytes) return std::nullopt;
  nlohmann::json message;
  try {
    message = parseJson(line);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return std::nullopt;

  if (type->get_ref<const std::string&>() == kTimeWillExpireType) return TimeWillExpire{};
  if (type->get_ref<const std::string&>() != kRequestType) return std::nullopt;

  const auto id = message.find("id");
  const auto content = message.find("content");
  if (id == message.end() || !id->is_string()) return std::nullopt;
  if (content == message.end() || !content->is_object()) return std::nullopt;
  return Request{id->get<std::string>(), std::move(*content)};
}

std::string HostProtocol::deliverLine(std::string_view id, const nlohmann::json& content) {
  // Written by hand so that the members come in the order the host's documentation shows.
  std::string line = R"({"type":"deliver","id":)";
  line += compact(nlohmann::json(std::string(id)));
  line += R"(,"content":)";
  line += compact(content);
  line += "}\n";
  return line;
}

std::vector<std::string> HostProtocol::LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_) {
      if (pending_.size() + piece.size() > kMaxLineBytes) {
        pending_.clear();
        pending_.shrink_to_fit();
        skipping_ = true;
      } else {
        pending_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) lines.push_back(std::move(pending_));
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> HostProtocol::LineSplitter::finish() {
  const bool complete = !skipping_ && !pending_.empty();
  skipping_ = false;
  if (!complete) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  return line;
}

}  // namespace halvo
