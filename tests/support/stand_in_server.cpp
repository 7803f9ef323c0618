#include "support/stand_in_server.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace halvo::test {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Packs up to three bytes big-endian into 24 bits, filling with zeros past the end.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes yield n+1 data characters and 3-n '='. For the single byte 'M' (0x4D), group is
      // 0x4D0000, which gives indices 19 and 16, so "TQ==".
      out += k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

namespace {

// Takes 6 bits per character and emits a byte whenever 8 have gathered; leftover bits are dropped,
// 4 of them after "TQ", so "TQ==" gives back the one byte 'M'.
std::string decodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') {
      // The first '=' ends the input, and anything after it is ignored.
      break;
    }
    const auto index = kBase64Alphabet.find(c);
    if (index == std::string_view::npos) {
      throw std::runtime_error("stand-in server: invalid base64 in its answer");
    }
    group = (group << 6) | static_cast<std::uint32_t>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The unsigned shift above drops older bits, which are never needed: at most 13 bits are
      // ever pending.
      out += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

StandInServer::Answer& StandInServer::Answer::status(int code) {
  json_["status"] = code;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::header(std::string name, std::string value) {
  // operator[] makes a missing "headers" null, and push_back turns null into an array, so the
  // first header creates the list.
  json_["headers"].push_back(nlohmann::json::array({std::move(name), std::move(value)}));
  return *this;
}

StandInServer::Answer& StandInServer::Answer::contentType(std::string type) {
  json_["contentType"] = std::move(type);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::body(std::string_view bytes) {
  // Always as base64: a body may be any bytes, and JSON text carries only Unicode.
  json_.erase("bodySize");
  json_["bodyBase64"] = encodeBase64(bytes);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::bodySize(std::size_t size) {
  json_.erase("bodyBase64");
  json_["bodySize"] = size;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::mode(Mode mode) {
  // Any mode other than chunked is sent as "length".
  json_["mode"] = mode == Mode::chunked ? "chunked" : "length";
  return *this;
}

StandInServer::Answer& StandInServer::Answer::chunkSize(std::size_t size) {
  json_["chunkSize"] = size;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::delayBeforeHead(std::chrono::milliseconds delay) {
  json_["delayBeforeHeadMs"] = delay.count();
  return *this;
}

StandInServer::Answer& StandInServer::Answer::delayBetweenChunks(std::chrono::milliseconds delay) {
  json_["delayBetweenChunksMs"] = delay.count();
  return *this;
}

StandInServer::Answer& StandInServer::Answer::dropAfterBytes(std::size_t count) {
  json_["dropAfterBytes"] = count;
  return *this;
}

StandInServer::Answer& StandInServer::Answer::holdUntilReleased(std::string name) {
  json_["holdUntilReleased"] = std::move(name);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::location(std::string target) {
  json_["location"] = std::move(target);
  return *this;
}

StandInServer::Answer& StandInServer::Answer::setCookie(std::string cookie) {
  // Each call adds another cookie to the list, in call order.
  json_["setCookie"].push_back(std::move(cookie));
  return *this;
}

std::optional<std::string> StandInServer::RecordedRequest::header(std::string_view name) const {
  const auto same = [](std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past the end of b; tolower takes
    // unsigned char so that high bytes are not passed as negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

StandInServer::StandInServer(Certificate certificate)
    : helper_("stand-in server", "stand_in_server.py",
              {"--cert", certificate == Certificate::trusted ? "trusted" : "untrusted"}),
      port_(std::stoi(helper_.readyText())) {}

std::string StandInServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string StandInServer::localhostOrigin() const { return "https://localhost:" + std::to_string(port_); }

void StandInServer::route(std::string_view method, std::string_view path, std::vector<Answer> answers) {
  auto responses = nlohmann::json::array();
  for (const auto& answer : answers) {
    responses.push_back(answer.toJson());
  }
  command({{"cmd", "route"}, {"method", method}, {"path", path}, {"responses", std::move(responses)}});
}

void StandInServer::handler(std::string_view path, std::string_view name, nlohmann::json config) {
  command({{"cmd", "handler"}, {"path", path}, {"name", name}, {"config", std::move(config)}});
}

namespace {

std::vector<StandInServer::RecordedRequest> recordedRequests(const nlohmann::json& answer) {
  std::vector<StandInServer::RecordedRequest> out;
  for (const auto& item : answer.at("requests")) {
    StandInServer::RecordedRequest request;
    request.method = item.at("method").get<std::string>();
    request.path = item.at("path").get<std::string>();
    // Header pairs arrive as two-element arrays and are kept in the order received.
    for (const auto& pair : item.at("headers")) {
      request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    request.body = decodeBase64(item.at("bodyBase64").get<std::string>());
    out.push_back(std::move(request));
  }
  return out;
}

}  // namespace

std::vector<StandInServer::RecordedRequest> StandInServer::requests() {
  return recordedRequests(command({{"cmd", "requests"}}));
}

std::vector<StandInServer::RecordedRequest> StandInServer::awaitRequests(std::size_t count,
                                                                         std::chrono::milliseconds limit) {
  // The server refuses at `limit`; the answer's own time-out leaves it room to say so.
  const nlohmann::json waiting = {{"cmd", "awaitRequests"}, {"count", count}, {"timeoutMs", limit.count()}};
  return recordedRequests(helper_.command(waiting, limit + HelperProcess::kAnswerTimeout));
}

void StandInServer::release(std::string_view name) { command({{"cmd", "release"}, {"name", name}}); }

void StandInServer::clear() { command({{"cmd", "clear"}}); }

// Uses the helper's default answer time-out, unlike awaitRequests.
nlohmann::json StandInServer::command(const nlohmann::json& command) { return helper_.command(command); }

}  // namespace halvo::test
