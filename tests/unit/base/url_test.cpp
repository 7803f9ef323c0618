/*
 * Tests Url parsing, resolution against a base, and query splitting. expectComponents parses each
 * case with either Url::parse, which accepts absolute URLs only, or Url::parseReference, which
 * also accepts relative references. It then checks that absoluteString returns the input byte for
 * byte and that every component matches. Other tables list text that both parsers refuse, accepted
 * IPv6 host forms, and decoded query items. Parsing keeps text exactly as written: letter case,
 * leading zeros in the port, percent escapes and dot segments are not normalized.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/url.h"

namespace halvo {
namespace {

using std::nullopt;

struct ComponentsCase {
  std::string text;
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool hasAuthority;
};

// `reference` picks the parser. ASSERT_TRUE inside this helper returns only from the helper, so
// the calling loop still checks the remaining cases.
void expectComponents(const ComponentsCase& c, bool reference) {
  const auto url = reference ? Url::parseReference(c.text) : Url::parse(c.text);
  ASSERT_TRUE(url) << c.text;
  EXPECT_EQ(url->absoluteString(), c.text);
  EXPECT_EQ(url->scheme(), c.scheme) << c.text;
  EXPECT_EQ(url->user(), c.user) << c.text;
  EXPECT_EQ(url->password(), c.password) << c.text;
  EXPECT_EQ(url->host(), c.host) << c.text;
  EXPECT_EQ(url->port(), c.port) << c.text;
  EXPECT_EQ(url->path(), c.path) << c.text;
  EXPECT_EQ(url->query(), c.query) << c.text;
  EXPECT_EQ(url->fragment(), c.fragment) << c.text;
  EXPECT_EQ(url->hasAuthority(), c.hasAuthority) << c.text;
}

// Worked edges: an empty port after ':' gives nullopt, and "0443" reads as 443 while
// absoluteString keeps "0443". The user info splits at its first ':' and keeps percent escapes
// undecoded. Brackets are stripped from the host, including the future-version form starting
// "v1.". The first '?' starts the query and the first '#' starts the fragment, and later '?' and
// '/' stay inside them. Without "//" there is no authority, and the whole rest is the path, even
// text that looks like a URL.
TEST(Url, KeepsEveryComponentAsWritten) {
  const ComponentsCase cases[] = {
      {"https://app.halvo.example", "https", nullopt, nullopt, "app.halvo.example", nullopt, "",
       nullopt, nullopt, true},
      {"HTTPS://App.Halvo.EXAMPLE:443/Path/", "HTTPS", nullopt, nullopt, "App.Halvo.EXAMPLE", 443,
       "/Path/", nullopt, nullopt, true},
      {"https://h:/", "https", nullopt, nullopt, "h", nullopt, "/", nullopt, nullopt, true},
      {"https://h:0443", "https", nullopt, nullopt, "h", 443, "", nullopt, nullopt, true},
      {"https://h:65535/", "https", nullopt, nullopt, "h", 65535, "/", nullopt, nullopt, true},
      {"https://user:pa%20ss:x@h/", "https", "user", "pa%20ss:x", "h", nullopt, "/", nullopt,
       nullopt, true},
      {"https://user@h", "https", "user", nullopt, "h", nullopt, "", nullopt, nullopt, true},
      {"https://@h", "https", "", nullopt, "h", nullopt, "", nullopt, nullopt, true},
      {"https://:@h", "https", "", "", "h", nullopt, "", nullopt, nullopt, true},
      {"http://[2001:DB8::1]:8080/a", "http", nullopt, nullopt, "2001:DB8::1", 8080, "/a", nullopt,
       nullopt, true},
      {"http://[::ffff:192.0.2.1]", "http", nullopt, nullopt, "::ffff:192.0.2.1", nullopt, "",
       nullopt, nullopt, true},
      {"http://[v1.fe80::a+en1]/", "http", nullopt, nullopt, "v1.fe80::a+en1", nullopt, "/",
       nullopt, nullopt, true},
      {"https://h/p?", "https", nullopt, nullopt, "h", nullopt, "/p", "", nullopt, true},
      {"https://h/p#", "https", nullopt, nullopt, "h", nullopt, "/p", nullopt, "", true},
      {"https://h?#", "https", nullopt, nullopt, "h", nullopt, "", "", "", true},
      {"https://h/p?a=1&b=/c?d#frag/x?y", "https", nullopt, nullopt, "h", nullopt, "/p",
       "a=1&b=/c?d", "frag/x?y", true},
      {"https://h/%7Euser/a%2Fb", "https", nullopt, nullopt, "h", nullopt, "/%7Euser/a%2Fb",
       nullopt, nullopt, true},
      {"https://h/./a/../b", "https", nullopt, nullopt, "h", nullopt, "/./a/../b", nullopt, nullopt,
       true},
      {"file:///etc/hosts", "file", nullopt, nullopt, nullopt, nullopt, "/etc/hosts", nullopt,
       nullopt, true},
      {"about:blank", "about", nullopt, nullopt, nullopt, nullopt, "blank", nullopt, nullopt,
       false},
      {"about:srcdoc", "about", nullopt, nullopt, nullopt, nullopt, "srcdoc", nullopt, nullopt,
       false},
      {"blob:https://h/550e8400-e29b-41d4-a716-446655440000", "blob", nullopt, nullopt, nullopt,
       nullopt, "https://h/550e8400-e29b-41d4-a716-446655440000", nullopt, nullopt, false},
      {"halvo://conversation/abc_1-2", "halvo", nullopt, nullopt, "conversation", nullopt,
       "/abc_1-2", nullopt, nullopt, true},
      {"mailto:a@b.example", "mailto", nullopt, nullopt, nullopt, nullopt, "a@b.example", nullopt,
       nullopt, false},
      {"x-app+v1.2:", "x-app+v1.2", nullopt, nullopt, nullopt, nullopt, "", nullopt, nullopt,
       false},
  };
  for (const auto& c : cases) expectComponents(c, false);
}

// None of these has a scheme, so parse must refuse every one while parseReference accepts them. A
// bare host name without "//" is read as a path. "a/b:c" is a path because its ':' comes after a
// '/'. A reference starting "//" carries an authority but an empty scheme.
TEST(Url, ParsesRelativeReferencesOnlyThroughParseReference) {
  const ComponentsCase cases[] = {
      {"", "", nullopt, nullopt, nullopt, nullopt, "", nullopt, nullopt, false},
      {"app.halvo.example", "", nullopt, nullopt, nullopt, nullopt, "app.halvo.example", nullopt,
       nullopt, false},
      {"../a/b", "", nullopt, nullopt, nullopt, nullopt, "../a/b", nullopt, nullopt, false},
      {"/api/x?y", "", nullopt, nullopt, nullopt, nullopt, "/api/x", "y", nullopt, false},
      {"//h:8443/p", "", nullopt, nullopt, "h", 8443, "/p", nullopt, nullopt, true},
      {"a/b:c", "", nullopt, nullopt, nullopt, nullopt, "a/b:c", nullopt, nullopt, false},
      {"#", "", nullopt, nullopt, nullopt, nullopt, "", nullopt, "", false},
  };
  for (const auto& c : cases) {
    expectComponents(c, true);
    EXPECT_FALSE(Url::parse(c.text)) << c.text;
  }
}

// Refused text includes: a leading or inner space, control bytes, DEL, non-ASCII bytes, and
// characters outside the URL set such as '[' or ']' outside a host or a second '#'. It also
// includes malformed percent escapes, and ports that are above 65535, non-numeric, negative or
// repeated. So are two '@', malformed bracketed hosts including one with a zone suffix, an
// unbracketed IPv6 host, and a scheme that is empty or does not start with a letter.
TEST(Url, RefusesInvalidText) {
  const std::string cases[] = {
      "https://h/a b",
      " https://h/",
      "https://h/\x01",
      "https://h/\x7f",
      "https://h/\xC3\xA9",
      "https://h\xC3\xA9/",
      "https://h/<",
      "https://h/>",
      "https://h/\"",
      "https://h/{",
      "https://h/}",
      "https://h/|",
      "https://h/\\",
      "https://h/^",
      "https://h/`",
      "https://h/[x]",
      "https://h/?a[]=1",
      "https://h/#a#b",
      "https://h/%zz",
      "https://h/%4",
      "https://h:65536/",
      "https://h:99999999999999999999/",
      "https://h:8o/",
      "https://h:-1/",
      "https://h:443:443/",
      "https://a@b@h/",
      "https://[::1/",
      "https://[::1]x/",
      "https://[::g]/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[1::2::3]/",
      "https://[1:2:3:4:5:6:7:1.2.3.4]/",
      "https://[::1.2.3]/",
      "https://[::256.1.1.1]/",
      "https://[fe80::1%25eth0]/",
      "https://[]/",
      "https://::1/",
      "1https://h/",
      "+a:b",
      ":x",
  };
  for (const auto& text : cases) {
    // Both parsers are checked, so parseReference is not a looser fallback for bad characters.
    EXPECT_FALSE(Url::parse(text)) << '"' << text << '"';
    EXPECT_FALSE(Url::parseReference(text)) << '"' << text << '"';
  }
}

// Hosts come back without brackets and with their case kept. A dotted IPv4 tail stands for two
// groups, so six groups plus one tail make the full eight. The refused text with seven groups plus
// a tail would make nine.
TEST(Url, AcceptsIPv6LiteralForms) {
  const std::string hosts[] = {
      "::",
      "::1",
      "1::",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:1.2.3.4",
      "::ffff:10.0.0.1",
      "fe80::abcd:1",
      "ABCD::EF",
  };
  for (const auto& host : hosts) {
    const auto url = Url::parse("http://[" + host + "]/");
    ASSERT_TRUE(url) << host;
    EXPECT_EQ(url->host(), host);
  }
}

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(Url, ResolvesReferencesAgainstABase) {
  // The base path ends in "d;p", which merging drops before appending the reference. A ".." that
  // would climb above the root stops at the root. Dot segments are removed only from the path,
  // never from the query or fragment. A reference with the base's own scheme, "http:g", stays as
  // it is.
  const auto base = Url::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  const struct {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    const auto resolved = base->resolve(c.reference);
    ASSERT_TRUE(resolved) << c.reference;
    EXPECT_EQ(resolved->absoluteString(), c.expected) << c.reference;
  }
}

// The base authority is copied verbatim, including upper-case letters, the user and the port
// "0443". When the base has an authority but an empty path, the merged path gains a leading '/',
// giving "/a".
TEST(Url, ResolvingKeepsTheBaseAuthorityAsWritten) {
  const auto base = Url::parse("https://h:8443/base/");
  ASSERT_TRUE(base);
  const auto resolved = base->resolve("/api/x");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->absoluteString(), "https://h:8443/api/x");
  EXPECT_EQ(resolved->host(), "h");
  EXPECT_EQ(resolved->port(), 8443);
  EXPECT_EQ(resolved->path(), "/api/x");

  const auto written = Url::parse("HTTPS://Me@App.Example:0443");
  ASSERT_TRUE(written);
  const auto fromEmptyPath = written->resolve("a?b#c");
  ASSERT_TRUE(fromEmptyPath);
  EXPECT_EQ(fromEmptyPath->absoluteString(), "HTTPS://Me@App.Example:0443/a?b#c");
  EXPECT_EQ(fromEmptyPath->fragment(), "c");
}

// Resolution is refused in three cases: the base has no scheme, the reference text fails to parse,
// or the resulting path would start with "//" while there is no authority to precede it.
TEST(Url, ResolveRefusesWhatCannotBeResolved) {
  const auto relativeBase = Url::parseReference("/b/c");
  ASSERT_TRUE(relativeBase);
  EXPECT_FALSE(relativeBase->resolve("g"));

  const auto base = Url::parse("https://h/b/");
  ASSERT_TRUE(base);
  EXPECT_FALSE(base->resolve("a b"));
  EXPECT_FALSE(base->resolve("https://h:99999/"));

  // Without an authority a result path starting with "//" would read back as an authority.
  const auto noAuthority = Url::parse("x:/a/b");
  ASSERT_TRUE(noAuthority);
  // Trace: the base path "/a/b" merges to "/a/..//evil.example/p". Removing ".." then leaves
  // "//evil.example/p", which would read back as an authority, so the result is refused. "../c"
  // resolves cleanly to x:/c.
  EXPECT_FALSE(noAuthority->resolve("..//evil.example/p"));
  EXPECT_EQ(noAuthority->resolve("../c")->absoluteString(), "x:/c");
}

// Worked rules: nullopt means there is no '?', and an empty list means '?' followed by nothing. A
// name without '=' has a nullopt value, while "b=" has "". An empty piece between "&&" yields {"",
// nullopt}. Only the first '=' splits a piece. Percent escapes are decoded, but '+' stays '+'
// instead of becoming a space, so "a+b%2B" gives "a+b+". The fragment never joins the query.
TEST(Url, SplitsTheQueryIntoDecodedItems) {
  using Item = Url::QueryItem;
  using Items = std::vector<Item>;
  const struct {
    std::string text;
    std::optional<Items> items;
  } cases[] = {
      {"https://h/p", nullopt},
      {"https://h/p?", Items{}},
      {"https://h/p?#f", Items{}},
      {"https://h/p?a=1&b=2#x=3", Items{{"a", "1"}, {"b", "2"}}},
      {"https://h/p?a&b=", Items{{"a", nullopt}, {"b", ""}}},
      {"https://h/p?a=1&&a=2", Items{{"a", "1"}, {"", nullopt}, {"a", "2"}}},
      {"https://h/p?a=b=c", Items{{"a", "b=c"}}},
      {"https://h/p?r%65d=https%3A%2F%2Fh&s=a+b%2B", Items{{"red", "https://h"}, {"s", "a+b+"}}},
      {"https://h/p?u=https://h/x?y", Items{{"u", "https://h/x?y"}}},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->queryItems(), c.items) << c.text;
  }
}

}  // namespace
}  // namespace halvo
