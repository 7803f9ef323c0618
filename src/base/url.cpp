/*
 * Parses generic-syntax URLs and relative references by cutting the text at the first ":", then
 * "//", then "?" and "#". Each component's characters are checked with isEncodedText, and the
 * authority is checked with parseAuthority, which handles userinfo, a bracketed IP literal or a
 * plain host, and a port. Components are stored exactly as written; only queryItems
 * percent-decodes. resolve merges a reference with this URL and removes dot segments. It then
 * composes the result's text and parses that text again with parse, so the resolved URL's
 * components and absoluteString both come from the composed string.
 */
#include "base/url.h"

#include <algorithm>
#include <utility>

namespace halvo {
namespace {

// Port parsing fails as soon as the running value passes this limit, so a long string of digits
// can never overflow int.
constexpr int kMaxPort = 65535;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Unreserved characters, sub-delimiters, percent-encoded octets and the given extra characters.
bool isEncodedText(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A "%" needs two more characters after it. In "a%2" (size 3, i = 1), i + 2 = 3 is not less
      // than 3, so the text is rejected.
      if (i + 2 >= text.size()) return false;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// This is only reached after isHexDigit has passed, so anything that is not a digit or a to f is
// taken to be A to F.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Parsing lets only complete "%XX" escapes through; an incomplete one would be kept as written.
std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
      // A decoded byte may have any value, including NUL or a byte of 0x80 and above.
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

bool isScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return false;
  for (const char c : text) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// dec-octet: 0 to 255 without leading zeros.
bool isDecimalOctet(std::string_view text) {
  // The length and digit checks come first, so value never exceeds 999. "0" passes; "01" and "256"
  // fail.
  if (text.empty() || text.size() > 3) return false;
  for (const char c : text) {
    if (!isDigit(c)) return false;
  }
  if (text.size() > 1 && text.front() == '0') return false;
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value <= 255;
}

bool isIPv4Address(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t dot = text.find('.');
    const bool last = octet == 3;
    // Each of the first three octets must be followed by a dot, and the fourth must have none.
    // "1.2.3" fails at its third octet, which has no dot, and "1.2.3.4.5" fails at its fourth,
    // which has one.
    if (last != (dot == std::string_view::npos)) return false;
    if (!isDecimalOctet(text.substr(0, dot))) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

bool isHex16(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (const char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// Counts the 16-bit pieces of one side of an IPv6 address ("1:2:3"), where the last piece may be a
// dotted IPv4 address (worth two) when allowed. An empty side has no pieces.
bool countIPv6Pieces(std::string_view side, bool allowIPv4, int& count) {
  // Pieces are 1 to 4 hex digits each. An empty piece, as in the trailing colon of "1:", fails
  // isHex16. A dotted IPv4 part is accepted only as the final piece.
  count = 0;
  if (side.empty()) return true;
  while (true) {
    const std::size_t colon = side.find(':');
    const std::string_view piece = side.substr(0, colon);
    if (colon == std::string_view::npos) {
      if (allowIPv4 && piece.find('.') != std::string_view::npos) {
        if (!isIPv4Address(piece)) return false;
        count += 2;
        return true;
      }
      if (!isHex16(piece)) return false;
      count += 1;
      return true;
    }
    if (!isHex16(piece)) return false;
    count += 1;
    side.remove_prefix(colon + 1);
  }
}

bool isIPv6Address(std::string_view text) {
  // "1::2:3" counts 1 piece before the gap and 2 after it, which is at most 7, so it passes. A
  // second "::" is searched for from gap + 1, so ":::" is rejected. IPv4 is allowed only on the
  // side after the gap.
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    int count = 0;
    return countIPv6Pieces(text, true, count) && count == 8;
  }
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  int before = 0;
  int after = 0;
  if (!countIPv6Pieces(text.substr(0, gap), false, before)) return false;
  if (!countIPv6Pieces(text.substr(gap + 2), true, after)) return false;
  // The "::" stands for at least one piece.
  return before + after <= 7;
}

// IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool isIPvFuture(std::string_view text) {
  // The shortest form is "v1.x" (four characters). Requiring dot >= 2 ensures at least one hex
  // digit after the "v".
  if (text.size() < 4 || (text.front() != 'v' && text.front() != 'V')) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  for (std::size_t i = 1; i < dot; ++i) {
    if (!isHexDigit(text[i])) return false;
  }
  const std::string_view rest = text.substr(dot + 1);
  if (rest.empty()) return false;
  for (const char c : rest) {
    if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') return false;
  }
  return true;
}

struct Authority {
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<int> port;
};

std::optional<Authority> parseAuthority(std::string_view text) {
  Authority authority;
  // Userinfo may not hold an "@", so the last one ends it; an earlier one fails the check below.
  const std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = text.substr(0, at);
    // The user is the text before the first ":", and the password is everything after it, which
    // may include further colons. A userinfo with no colon leaves the password as none.
    if (!isEncodedText(userinfo, ":")) return std::nullopt;
    const std::size_t colon = userinfo.find(':');
    authority.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
      authority.password = std::string(userinfo.substr(colon + 1));
    text.remove_prefix(at + 1);
  }

  std::string_view portText;
  // The host is kept without its brackets. After "]" only ":" plus a port, or nothing at all, may
  // follow.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = text.substr(1, close - 1);
    if (!isIPv6Address(literal) && !isIPvFuture(literal)) return std::nullopt;
    authority.host = std::string(literal);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (!isEncodedText(host, "")) return std::nullopt;
    if (!host.empty()) authority.host = std::string(host);
    if (colon != std::string_view::npos) portText = text.substr(colon + 1);
  }

  if (!portText.empty()) {
    int port = 0;
    for (const char c : portText) {
      if (!isDigit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > kMaxPort) return std::nullopt;
    }
    authority.port = port;
  }
  return authority;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  // This cuts the output back to its last "/", so "/a/b" becomes "/a". With no "/" left, the
  // output is cleared.
  const auto dropLastSegment = [&output] {
    const std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  // "/a/b/../c/./d" moves "/a" and "/b", removes "/b" on "/../", then moves "/c", skips "/./" and
  // moves "/d", giving "/a/c/d".
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../")) {
      input.erase(0, 3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // The search starts at index 1, so a leading "/" stays with its segment. npos appends and
      // erases all of the rest.
      const std::size_t end = input.find('/', 1);
      output.append(input, 0, end);
      input.erase(0, end);
    }
  }
  return output;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::optional<Url> url = parseReference(text);
  // A reference that parsed but has no scheme is rejected here, which is what makes parse accept
  // absolute URLs only.
  if (url && url->scheme_.empty()) return std::nullopt;
  return url;
}

std::optional<Url> Url::parseReference(std::string_view text) {
  Url url;
  url.text_ = std::string(text);

  std::string_view rest = text;
  const std::size_t firstDelimiter = text.find_first_of(":/?#");
  // "a/b:c" has "/" as its first delimiter, so it gets no scheme and its colon is path text. In
  // "mailto:x" the colon comes first, so "mailto" must pass isScheme.
  if (firstDelimiter != std::string_view::npos && text[firstDelimiter] == ':') {
    // Text before a ":" that comes ahead of any "/", "?" or "#" must be a scheme: a relative
    // reference may not have a colon in its first segment.
    const std::string_view scheme = text.substr(0, firstDelimiter);
    if (!isScheme(scheme)) return std::nullopt;
    url.scheme_ = std::string(scheme);
    rest.remove_prefix(firstDelimiter + 1);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // min turns a missing delimiter (npos) into the end of the text, so the authority then runs to
    // the end.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authorityText = rest.substr(0, end);
    std::optional<Authority> authority = parseAuthority(authorityText);
    if (!authority) return std::nullopt;
    url.authority_ = std::string(authorityText);
    url.user_ = std::move(authority->user);
    url.password_ = std::move(authority->password);
    url.host_ = std::move(authority->host);
    url.port_ = authority->port;
    rest.remove_prefix(end);
  }

  const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  const std::string_view path = rest.substr(0, pathEnd);
  // The path may also hold ":", "@" and "/". Brackets, spaces and non-ASCII bytes fail here.
  if (!isEncodedText(path, ":@/")) return std::nullopt;
  url.path_ = std::string(path);
  rest.remove_prefix(pathEnd);

  if (rest.starts_with('?')) {
    rest.remove_prefix(1);
    const std::size_t queryEnd = std::min(rest.find('#'), rest.size());
    const std::string_view query = rest.substr(0, queryEnd);
    if (!isEncodedText(query, ":@/?")) return std::nullopt;
    url.query_ = std::string(query);
    rest.remove_prefix(queryEnd);
  }

  if (rest.starts_with('#')) {
    rest.remove_prefix(1);
    if (!isEncodedText(rest, ":@/?")) return std::nullopt;
    url.fragment_ = std::string(rest);
  }
  return url;
}

std::optional<std::vector<Url::QueryItem>> Url::queryItems() const {
  if (!query_) return std::nullopt;
  std::vector<QueryItem> items;
  // A query of "" yields no items. Otherwise "a=1&b&=&" yields {a, 1}, {b, none}, {"", ""} and
  // {"", none}, because an empty text after the last "&" still counts as an item.
  if (query_->empty()) return items;
  std::string_view rest = *query_;
  for (;;) {
    const std::size_t end = std::min(rest.find('&'), rest.size());
    const std::string_view item = rest.substr(0, end);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      items.push_back({percentDecoded(item), std::nullopt});
    } else {
      items.push_back({percentDecoded(item.substr(0, equals)), percentDecoded(item.substr(equals + 1))});
    }
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  return items;
}

std::optional<Url> Url::resolve(std::string_view referenceText) const {
  if (scheme_.empty()) return std::nullopt;
  const std::optional<Url> reference = parseReference(referenceText);
  if (!reference) return std::nullopt;

  std::string scheme = scheme_;
  std::optional<std::string> authority = authority_;
  std::string path;
  std::optional<std::string> query = reference->query_;
  // These are the four cases of RFC 3986 section 5.2.2: the reference has a scheme, or an
  // authority, or an empty path, or a path. In the first three branches the reference's query
  // (possibly none) is used.
  if (!reference->scheme_.empty()) {
    scheme = reference->scheme_;
    authority = reference->authority_;
    path = removeDotSegments(reference->path_);
  } else if (reference->authority_) {
    authority = reference->authority_;
    path = removeDotSegments(reference->path_);
  } else if (reference->path_.empty()) {
    // An empty reference path keeps the base path, and keeps the base query too unless the
    // reference brings its own.
    path = path_;
    if (!query) query = query_;
  } else if (reference->path_.front() == '/') {
    path = removeDotSegments(reference->path_);
  } else {
    std::string merged;
    // A base with an authority and an empty path merges as "/" plus the reference. Otherwise the
    // base path is kept up to its last "/". For base "/a/b" and reference "c/../d", the merge
    // gives "/a/c/../d", and removing dot segments gives "/a/d". A base path without any "/"
    // contributes nothing.
    if (authority_ && path_.empty()) {
      merged = "/";
    } else {
      const std::size_t slash = path_.rfind('/');
      if (slash != std::string::npos) merged = path_.substr(0, slash + 1);
    }
    merged += reference->path_;
    path = removeDotSegments(merged);
  }

  // Without an authority, a path starting with "//" would read back as one.
  if (!authority && path.starts_with("//")) return std::nullopt;

  // Composing the text and running it through parse checks the result again and fills in every
  // component from that one string.
  std::string text = scheme + ":";
  if (authority) text += "//" + *authority;
  text += path;
  if (query) text += "?" + *query;
  if (reference->fragment_) text += "#" + *reference->fragment_;
  return parse(text);
}

}  // namespace halvo
