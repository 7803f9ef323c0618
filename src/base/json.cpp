/*
 * Parses and writes JSON. Parsing first scans the raw bytes for nesting beyond 64 levels, can
 * rewrite lone surrogate escapes, then calls nlohmann's parser with exceptions off and turns any
 * failure into DecodingError. The require and optional readers look a key up through findField and
 * throw DecodingError naming the key when a value is missing or has the wrong type. serializePlain
 * uses its own writer, which fixes how strings and doubles are spelled and throws
 * std::invalid_argument for text that is not UTF-8, non-finite numbers and binary values.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/decoding_error.h"
#include "base/text.h"

namespace halvo {
namespace {

// Applied before parsing, so a document nested deeper than this never reaches the recursive
// parser: 65 opening brackets throw at the 65th.
constexpr int kMaxDepth = 64;

// Counts the nesting of arrays and objects outside string literals. The input need not be valid
// JSON here: the parser rejects whatever this scan lets through.
void checkDepth(std::string_view bytes) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the literal and brackets
        // inside strings are never counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) throw DecodingError("JSON nesting is too deep");
        break;
      case ']':
      case '}':
        // A closer without an opener does not take the count below zero; the parser rejects such
        // input later, so this scan only has to bound the depth.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
}

// The value of four hex digits at `text[at]`, or -1 when they are not all there.
int hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites every "\uXXXX" escape inside a string literal that names a surrogate without its
// partner as "\uFFFD"; a high escape directly followed by a low one is a pair and stays. Text
// outside string literals and every other escape is copied unchanged, so the parser still
// judges the whole input.
std::string replaceLoneSurrogateEscapes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inString = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= bytes.size()) {
      out.push_back(c);
      continue;
    }
    // Any other escape, an escaped quote included, is copied as a pair and skipped, so it cannot
    // end the literal here.
    if (bytes[i + 1] != 'u') {
      out.append(bytes.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hexQuad(bytes, i + 2);
    if (isHighSurrogate(unit) && bytes.substr(i + 6, 2) == "\\u" && isLowSurrogate(hexQuad(bytes, i + 8))) {
      out.append(bytes.substr(i, 12));
      i += 11;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      // Not a surrogate, or malformed hex: only the backslash and u are copied, and the bytes
      // after them pass through one by one for the parser to judge.
      out.append(bytes.substr(i, 2));
      ++i;
    }
  }
  return out;
}

std::string fieldError(std::string_view key, const char* problem) {
  return "JSON field \"" + std::string(key) + "\" " + problem;
}

// The field's value, or null when the key is absent; throws when `object` is not an object.
const nlohmann::json* findField(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) throw DecodingError("JSON value is not an object");
  const auto it = object.find(key);
  // A JSON null counts as absent, so a required null field is reported as missing and an optional
  // one yields none.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& requireField(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* field = findField(object, key);
  if (field == nullptr) throw DecodingError(fieldError(key, "is missing"));
  return *field;
}

[[noreturn]] void throwWrongType(std::string_view key) {
  throw DecodingError(fieldError(key, "has the wrong type"));
}

std::string readString(const nlohmann::json& field, std::string_view key) {
  if (!field.is_string()) throwWrongType(key);
  return field.get<std::string>();
}

double readDouble(const nlohmann::json& field, std::string_view key) {
  if (!field.is_number()) throwWrongType(key);
  return field.get<double>();
}

bool readBool(const nlohmann::json& field, std::string_view key) {
  if (!field.is_boolean()) throwWrongType(key);
  return field.get<bool>();
}

nlohmann::json readObject(const nlohmann::json& field, std::string_view key) {
  if (!field.is_object()) throwWrongType(key);
  return field;
}

Uuid readUuid(const nlohmann::json& field, std::string_view key) {
  if (!field.is_string()) throwWrongType(key);
  std::optional<Uuid> uuid = Uuid::parse(field.get_ref<const std::string&>());
  if (!uuid) throw DecodingError(fieldError(key, "is not a UUID"));
  return *uuid;
}

// An absent or null key yields none, but a present value of the wrong type still throws through
// `read`.
template <typename Read>
auto readOptional(const nlohmann::json& object, std::string_view key, Read read)
    -> std::optional<decltype(read(object, key))> {
  const nlohmann::json* field = findField(object, key);
  if (field == nullptr) return std::nullopt;
  return read(*field, key);
}

void writeString(std::string& out, const std::string& text) {
  // Checked first because bytes 0x80 and above are then copied unescaped, multibyte sequences as
  // they stand.
  if (!isValidUtf8(text)) throw std::invalid_argument("JSON text is not UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void writeDouble(std::string& out, double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("JSON cannot hold a non-finite number");
  // Integral values up to 2^54 are written as plain integers, so that times in milliseconds
  // take the length they have on the wire. Beyond that, and below 1e-4, the exponent form is
  // used; everything else is the shortest fixed-point text that reads back as the same double.
  const double magnitude = std::fabs(value);
  std::chars_format format = std::chars_format::fixed;
  // For example 1800000000000.0 is integral and below 2^54, so it is written as 1800000000000;
  // 0.00005 is below 1e-4 and becomes 5e-05; 0.0 is integral and written as 0.
  if (value == std::trunc(value) ? magnitude > 0x1p54 : magnitude < 1e-4) {
    format = std::chars_format::scientific;
  }
  // Every double of magnitude 2^52 or more is integral, so the fixed form only meets integers up
  // to 2^54 or fractions below 2^52, and 64 bytes hold either.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  if (result.ec != std::errc()) throw std::invalid_argument("JSON number could not be written");
  out.append(buffer, result.ptr);
}

void write(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; break;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Type::number_float: writeDouble(out, value.get<double>()); break;
    case Type::string: writeString(out, value.get_ref<const std::string&>()); break;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      out.push_back(']');
      break;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      // nlohmann::json keeps object members in a std::map, so members come out sorted by key, and
      // keys get the same UTF-8 check and escaping as values.
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        write(out, element);
      }
      out.push_back('}');
      break;
    }
    // These types have no JSON text; they throw std::invalid_argument like the other writer
    // failures, not DecodingError.
    case Type::binary:
    case Type::discarded: throw std::invalid_argument("JSON value cannot be written");
  }
}

}  // namespace

nlohmann::json parseJson(std::string_view bytes) {
  checkDepth(bytes);
  // With exceptions off, every parser failure arrives as a discarded value and leaves as a
  // DecodingError that names no input.
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) throw DecodingError("invalid JSON");
  return value;
}

nlohmann::json parseJsonReplacingLoneSurrogates(std::string_view bytes) {
  // The rewrite runs before the depth scan and the parse, so a lone escape the parser would refuse
  // becomes a replacement character instead of failing the whole document.
  return parseJson(replaceLoneSurrogateEscapes(bytes));
}

std::string requireString(const nlohmann::json& object, std::string_view key) {
  return readString(requireField(object, key), key);
}

double requireDouble(const nlohmann::json& object, std::string_view key) {
  return readDouble(requireField(object, key), key);
}

bool requireBool(const nlohmann::json& object, std::string_view key) {
  return readBool(requireField(object, key), key);
}

nlohmann::json requireObject(const nlohmann::json& object, std::string_view key) {
  return readObject(requireField(object, key), key);
}

Uuid requireUuid(const nlohmann::json& object, std::string_view key) {
  return readUuid(requireField(object, key), key);
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) {
  return readOptional(object, key, readString);
}

std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key) {
  return readOptional(object, key, readDouble);
}

std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key) {
  return readOptional(object, key, readBool);
}

std::optional<nlohmann::json> optionalObject(const nlohmann::json& object, std::string_view key) {
  return readOptional(object, key, readObject);
}

std::optional<Uuid> optionalUuid(const nlohmann::json& object, std::string_view key) {
  return readOptional(object, key, readUuid);
}

nlohmann::json uuidJson(const Uuid& uuid) {
  return uuid.upperString();
}

void putOptional(nlohmann::json& object, std::string_view key, const std::optional<Uuid>& value) {
  // An absent value leaves the key out rather than writing null.
  if (value) object[std::string(key)] = uuidJson(*value);
}

std::string serializePlain(const nlohmann::json& value) {
  std::string out;
  write(out, value);
  return out;
}

std::optional<nlohmann::json> parseJsonObject(std::string_view bytes) {
  // Only DecodingError is caught: invalid JSON, too deep nesting and a valid value that is not an
  // object all give none.
  try {
    nlohmann::json json = parseJson(bytes);
    if (json.is_object()) return json;
  } catch (const DecodingError&) {
  }
  return std::nullopt;
}

std::optional<std::string> stringMemberOf(std::string_view body, std::string_view key) {
  const std::optional<nlohmann::json> json = parseJsonObject(body);
  if (!json) return std::nullopt;
  // A body that is not an object, a missing member or a member that is not a string gives none
  // rather than an error.
  if (const auto it = json->find(key); it != json->end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace halvo
