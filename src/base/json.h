#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"

namespace halvo {

// The JSON conventions of the native wire types and stored records: required fields must be present
// and non-null, an optional field that is absent or null reads as absent, a field of the wrong type
// is an error, unknown keys are ignored, and absent optionals are left out when writing.

// Parses bytes as one JSON value. Throws DecodingError for invalid JSON, invalid UTF-8 or nesting
// deeper than 64 levels; the depth is checked before parsing so that no input can exhaust the stack
// of anything that later walks the value recursively.
nlohmann::json parseJson(std::string_view bytes);

// The value of `bytes` when it parses (as parseJson does) as a JSON object; none for invalid JSON and
// for any other value. For input that is either one of our objects or ignored.
std::optional<nlohmann::json> parseJsonObject(std::string_view bytes);

// Parses like parseJson, but reads an escaped lone surrogate ("\ud83d" without its partner, as
// a page's string slicing can leave one) as U+FFFD instead of failing the whole value. Raw
// surrogates in the UTF-8 bytes are still refused: they are not UTF-8.
nlohmann::json parseJsonReplacingLoneSurrogates(std::string_view bytes);

// Field readers. Each throws DecodingError when `object` is not a JSON object or the field has the
// wrong type; the required readers also throw when the field is absent or null.
std::string requireString(const nlohmann::json& object, std::string_view key);
// Any JSON number, integers included, since times are written by some peers without a fraction.
double requireDouble(const nlohmann::json& object, std::string_view key);
// JSON true and false only; numbers and strings are not read as Booleans.
bool requireBool(const nlohmann::json& object, std::string_view key);
nlohmann::json requireObject(const nlohmann::json& object, std::string_view key);
// A string holding a UUID in either letter case.
Uuid requireUuid(const nlohmann::json& object, std::string_view key);

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
std::optional<double> optionalDouble(const nlohmann::json& object, std::string_view key);
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key);
std::optional<nlohmann::json> optionalObject(const nlohmann::json& object, std::string_view key);
std::optional<Uuid> optionalUuid(const nlohmann::json& object, std::string_view key);

// UUIDs are written as the standard upper-case text.
nlohmann::json uuidJson(const Uuid& uuid);

// Writes the value under `key`, or leaves the key out when there is none: no null is ever written.
template <typename T>
void putOptional(nlohmann::json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

void putOptional(nlohmann::json& object, std::string_view key, const std::optional<Uuid>& value);

// Compact JSON as the platform's plain serializer writes it, by which the notification payload
// limit is measured: no spaces, "/" escaped as "\/", other non-ASCII text as raw UTF-8, control
// characters escaped, integral doubles without a fraction (1700000000000) and other doubles in
// their shortest round-trip form. Throws std::invalid_argument for what that serializer cannot
// write: a non-finite number, a string that is not UTF-8, binary data.
std::string serializePlain(const nlohmann::json& value);

// The string member `key` of `body` when `body` is a JSON object holding one; none for anything
// else, unreadable bodies included. Used for the "code" of a server's refusal.
std::optional<std::string> stringMemberOf(std::string_view body, std::string_view key);

}  // namespace halvo
