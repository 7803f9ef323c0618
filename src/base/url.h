#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// A URL or relative reference under the generic syntax of RFC 3986. It keeps the text it was parsed
// from and gives every component exactly as written: no case folding, no default ports dropped, no
// percent-decoding, no normalisation. Origin and trust rules compare these texts exactly, so a
// parser that tidies URLs up (as browsers do) would change their answers.
class Url {
 public:
  // An absolute URL: a scheme (starting with a letter) followed by the rest of the generic
  // syntax. Characters that may not appear unencoded (space, controls, non-ASCII, "<>\"{}|\\^`",
  // brackets outside an IP literal, a second "#", a "%" without two hex digits) make it invalid,
  // as does a port that is not all digits or is above 65535.
  static std::optional<Url> parse(std::string_view text);

  // A URL or a relative reference ("../x", "//host/path", "?q", "").
  static std::optional<Url> parseReference(std::string_view text);

  // The text as parsed; for a resolved URL, the text composed from its components.
  const std::string& absoluteString() const { return text_; }

  // Empty for a relative reference.
  const std::string& scheme() const { return scheme_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // Without the brackets of an IPv6 literal. An empty host ("file:///x") counts as none.
  const std::optional<std::string>& host() const { return host_; }
  // "https://h:/" has no port.
  const std::optional<int>& port() const { return port_; }
  const std::string& path() const { return path_; }
  // A "?" or "#" with nothing after it gives an empty component, distinct from none.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool hasAuthority() const { return authority_.has_value(); }

  // One "name=value" item of a query. The value is none when the item has no "=".
  struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const QueryItem&) const = default;
  };

  // The query split at every "&" into items, each split at its first "=", with name and value
  // percent-decoded (a "+" stays a "+"). Empty items count. None when the URL has no query; an
  // empty query gives no items. Decoded bytes are not checked for UTF-8.
  std::optional<std::vector<QueryItem>> queryItems() const;

  // Resolves a reference against this URL as RFC 3986 section 5.2 describes, removing dot
  // segments. The authority is carried over as written. Nothing when this URL has no scheme or
  // the reference does not parse.
  std::optional<Url> resolve(std::string_view reference) const;

 private:
  Url() = default;

  std::string text_;
  std::string scheme_;
  std::optional<std::string> authority_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace halvo
