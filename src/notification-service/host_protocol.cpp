#include "notification-service/host_protocol.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/decoding_error.h"
#include "base/json.h"
#include "base/text.h"

namespace halvo {

namespace {

constexpr std::string_view kRequestType = "request";
constexpr std::string_view kTimeWillExpireType = "timeWillExpire";

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks JSON text against the grammar of RFC 8259 alone, without building a value: nesting is
// followed on a stack of its own rather than by recursion, numbers are not converted and escapes
// not decoded, so no depth, number or escape that the grammar allows is refused. The text must
// already be known to be UTF-8.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  std::size_t skipSpace(std::size_t pos) const {
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r')) {
      ++pos;
    }
    return pos;
  }

  // The end of the string literal that opens at `pos`, or none.
  std::optional<std::size_t> string(std::size_t pos) const {
    if (pos >= text_.size() || text_[pos] != '"') return std::nullopt;
    for (std::size_t i = pos + 1; i < text_.size();) {
      const char c = text_[i];
      if (c == '"') return i + 1;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= text_.size()) return std::nullopt;
      const char escaped = text_[i + 1];
      if (std::string_view("\"\\/bfnrt").find(escaped) != std::string_view::npos) {
        i += 2;
      } else if (escaped == 'u') {
        if (text_.size() - i < 6) return std::nullopt;
        for (std::size_t k = 2; k < 6; ++k) {
          if (!isHexDigit(text_[i + k])) return std::nullopt;
        }
        i += 6;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // The end of the one value that starts at `pos`, or none when no valid value starts there.
  std::optional<std::size_t> value(std::size_t pos) const {
    std::vector<char> open;  // the containers entered and not yet left: '{' or '['
    bool wantValue = true;
    for (;;) {
      if (wantValue) {
        pos = skipSpace(pos);
        if (pos >= text_.size()) return std::nullopt;
        const char c = text_[pos];
        if (c == '{' || c == '[') {
          const char close = c == '{' ? '}' : ']';
          pos = skipSpace(pos + 1);
          if (pos < text_.size() && text_[pos] == close) {
            ++pos;
            wantValue = false;
            continue;
          }
          open.push_back(c);
          if (c == '{') {
            const auto member = memberValue(pos);
            if (!member) return std::nullopt;
            pos = *member;
          }
          continue;
        }
        std::optional<std::size_t> end;
        if (c == '"') {
          end = string(pos);
        } else if (c == '-' || isDigit(c)) {
          end = number(pos);
        } else {
          end = literal(pos);
        }
        if (!end) return std::nullopt;
        pos = *end;
        wantValue = false;
        continue;
      }
      // After a value: the text ends here, or its container goes on or closes.
      if (open.empty()) return pos;
      pos = skipSpace(pos);
      if (pos >= text_.size()) return std::nullopt;
      const char c = text_[pos];
      if (c == ',') {
        if (open.back() == '{') {
          const auto member = memberValue(skipSpace(pos + 1));
          if (!member) return std::nullopt;
          pos = *member;
        } else {
          ++pos;
        }
        wantValue = true;
      } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
        open.pop_back();
        ++pos;
      } else {
        return std::nullopt;
      }
    }
  }

  // Where a member's value starts, after its name at `pos` and the colon; none when there is no
  // name and colon there.
  std::optional<std::size_t> memberValue(std::size_t pos) const {
    const auto name = string(pos);
    if (!name) return std::nullopt;
    pos = skipSpace(*name);
    if (pos >= text_.size() || text_[pos] != ':') return std::nullopt;
    return pos + 1;
  }

 private:
  std::optional<std::size_t> number(std::size_t pos) const {
    const auto digits = [this](std::size_t from) {
      while (from < text_.size() && isDigit(text_[from])) ++from;
      return from;
    };
    if (text_[pos] == '-') ++pos;
    if (pos >= text_.size() || !isDigit(text_[pos])) return std::nullopt;
    pos = text_[pos] == '0' ? pos + 1 : digits(pos);
    if (pos < text_.size() && text_[pos] == '.') {
      const std::size_t fraction = digits(pos + 1);
      if (fraction == pos + 1) return std::nullopt;
      pos = fraction;
    }
    if (pos < text_.size() && (text_[pos] == 'e' || text_[pos] == 'E')) {
      ++pos;
      if (pos < text_.size() && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
      const std::size_t exponent = digits(pos);
      if (exponent == pos) return std::nullopt;
      pos = exponent;
    }
    return pos;
  }

  std::optional<std::size_t> literal(std::size_t pos) const {
    for (const std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (text_.substr(pos, word.size()) == word) return pos + word.size();
    }
    return std::nullopt;
  }

  std::string_view text_;
};

// The text of a JSON string literal that has already passed the scanner, or none when it holds
// what the reader refuses (a lone surrogate escape).
std::optional<std::string> stringOf(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) return std::string(literal.substr(1, literal.size() - 2));
  try {
    const nlohmann::json value = parseJson(literal);
    if (value.is_string()) return value.get<std::string>();
  } catch (const DecodingError&) {
  }
  return std::nullopt;
}

// The members of the object whose JSON text (already checked) is `object`: each name's text
// and its value's text, in order.
std::vector<std::pair<std::optional<std::string>, std::string_view>> membersOf(std::string_view object) {
  const JsonScanner scanner(object);
  std::vector<std::pair<std::optional<std::string>, std::string_view>> members;
  std::size_t pos = scanner.skipSpace(1);
  while (pos < object.size() && object[pos] == '"') {
    const auto name = scanner.string(pos);
    const auto start = scanner.memberValue(pos);
    if (!name || !start) break;
    const std::size_t valueStart = scanner.skipSpace(*start);
    const auto end = scanner.value(valueStart);
    if (!end) break;
    members.emplace_back(stringOf(object.substr(pos, *name - pos)), object.substr(valueStart, *end - valueStart));
    pos = scanner.skipSpace(*end);
    if (pos >= object.size() || object[pos] != ',') break;
    pos = scanner.skipSpace(pos + 1);
  }
  return members;
}

}  // namespace

std::optional<HostProtocol::Message> HostProtocol::parseLine(std::string_view line) {
  if (line.size() > kMaxLineBytes || !isValidUtf8(line)) return std::nullopt;
  const JsonScanner scanner(line);
  const std::size_t start = scanner.skipSpace(0);
  const auto end = scanner.value(start);
  if (!end || scanner.skipSpace(*end) != line.size() || line[start] != '{') return std::nullopt;

  std::optional<std::string_view> type;
  std::optional<std::string_view> id;
  std::optional<std::string_view> content;
  for (const auto& [name, value] : membersOf(line.substr(start, *end - start))) {
    if (name == "type") type = value;
    if (name == "id") id = value;
    if (name == "content") content = value;
  }
  if (!type || !type->starts_with('"')) return std::nullopt;
  const std::optional<std::string> typeName = stringOf(*type);
  if (typeName == kTimeWillExpireType) return TimeWillExpire{};
  if (typeName != kRequestType) return std::nullopt;
  if (!id || !id->starts_with('"') || !content || !content->starts_with('{')) return std::nullopt;

  Request request{std::string(*id), std::nullopt, std::string(*content)};
  try {
    request.content = parseJson(*content);
  } catch (const DecodingError&) {
    // Valid JSON that the reader refuses: carried through as it came.
  }
  return request;
}

std::string HostProtocol::deliverLine(std::string_view idText, const nlohmann::json& content) {
  return deliverLineAsReceived(idText, compact(content));
}

std::string HostProtocol::deliverLineAsReceived(std::string_view idText, std::string_view contentText) {
  // Written by hand so that the members come in the order the host's documentation shows.
  std::string line = R"({"type":"deliver","id":)";
  line += idText;
  line += R"(,"content":)";
  line += contentText;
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
