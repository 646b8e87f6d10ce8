// URIs as the object stores build, send and sign them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Compat/Http/URI.h"

using Aws::Http::Scheme;
using Aws::Http::URI;
namespace StringUtils = Aws::Utils::StringUtils;

TEST(UriTest, ParsesTheFormsCallersGive) {
  struct Case {
    std::string text;
    Scheme scheme;
    std::string host;
    uint16_t port;
    std::string path;
    std::string query;
    std::string uriString;
  };
  const std::vector<Case> cases = {
      {"https://s3.amazonaws.com", Scheme::HTTPS, "s3.amazonaws.com", 443, "", "", "https://s3.amazonaws.com"},
      {"http://127.0.0.1:9000/bucket/key", Scheme::HTTP, "127.0.0.1", 9000, "/bucket/key", "",
       "http://127.0.0.1:9000/bucket/key"},
      {"HTTPS://host:443/a/", Scheme::HTTPS, "host", 443, "/a/", "", "https://host/a/"},
      {"minio.local:9000", Scheme::HTTP, "minio.local", 9000, "", "", "http://minio.local:9000"},
      {"https://[::1]:8443/x?b=2&a=1#frag", Scheme::HTTPS, "::1", 8443, "/x", "?b=2&a=1",
       "https://[::1]:8443/x?b=2&a=1"},
      {"https://h/with%20space/%2B+plus", Scheme::HTTPS, "h", 443, "/with space/++plus", "",
       "https://h/with%20space/%2B%2Bplus"},
      {"https://h/a//b", Scheme::HTTPS, "h", 443, "/a//b", "", "https://h/a//b"},
      {"https://h/", Scheme::HTTPS, "h", 443, "/", "", "https://h/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const URI uri(c.text);
    EXPECT_EQ(uri.GetScheme(), c.scheme);
    EXPECT_EQ(uri.GetAuthority(), c.host);
    EXPECT_EQ(uri.GetPort(), c.port);
    EXPECT_EQ(uri.GetPath(), c.path);
    EXPECT_EQ(uri.GetQueryString(), c.query);
    EXPECT_EQ(uri.GetURIString(), c.uriString);
    EXPECT_EQ(URI(uri.GetURIString()), uri);  // the text form parses back to the same URI
  }
}

TEST(UriTest, RefusesMalformedText) {
  for (const std::string& text :
       std::vector<std::string>{"", "ftp://host/x", "https://", "https://:80/x", "https://host:/x", "https://host:0",
                                "https://host:65536", "https://host:12ab", "https://user:secret@host/x",
                                "https://[::1/x", "https://[::1]x/", "https://a[b/x", "https://[[::1]/x",
                                "https://a b/x", "https://h%41/x", std::string("https://h\0/x", 11)}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(URI{text}, InvalidArgumentException);
  }
}

TEST(UriTest, EncodesPerRfc3986AsSigningRequires) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"100%", "100%25"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(StringUtils::URLEncode(c.raw), c.encoded);
    EXPECT_EQ(StringUtils::URLDecode(c.encoded), c.raw);
  }
  // A '%' that starts no escape is kept, and '+' is not a space.
  EXPECT_EQ(StringUtils::URLDecode("50%+%4"), "50%+%4");
  EXPECT_EQ(StringUtils::URLDecode("%zz%4a"), "%zzJ");
}

TEST(UriTest, ObjectKeysGoInRawAndOutEncodedOnce) {
  URI uri("https://s3.eu-west-1.amazonaws.com");
  uri.AddPathSegment("bucket");
  uri.AddPathSegments("dir/my key+1~\xe2\x82\xac.txt");
  EXPECT_EQ(uri.GetPath(), "/bucket/dir/my key+1~\xe2\x82\xac.txt");
  EXPECT_EQ(uri.GetURLEncodedPath(), "/bucket/dir/my%20key%2B1~%E2%82%AC.txt");
  uri.AddPathSegment("a/b");  // one segment: its '/' is data
  EXPECT_EQ(uri.GetURLEncodedPath(), "/bucket/dir/my%20key%2B1~%E2%82%AC.txt/a%2Fb");

  uri.AddQueryStringParameter("prefix", "a b/c");
  uri.AddQueryStringParameter("marker", "");
  EXPECT_EQ(uri.GetQueryString(), "?prefix=a%20b%2Fc&marker=");
  const auto parameters = uri.GetQueryStringParameters();
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters.find("prefix")->second, "a b/c");
  EXPECT_EQ(parameters.find("marker")->second, "");
  EXPECT_EQ(uri.GetURIString(false),
            "https://s3.eu-west-1.amazonaws.com/bucket/dir/my%20key%2B1~%E2%82%AC.txt/a%2Fb");
}

// A URL given as text keeps its path as written: an encoded '/' is data
// of its segment, not a separator, and goes out encoded again.
TEST(UriTest, AnEncodedSlashOfAGivenUrlStaysInItsSegment) {
  const URI uri("http://127.0.0.1:8080/files/a%2Fb/c%20d?x=1");
  EXPECT_EQ(uri.GetPathSegments(), (std::vector<std::string>{"files", "a/b", "c d"}));
  EXPECT_EQ(uri.GetURLEncodedPath(), "/files/a%2Fb/c%20d");
  EXPECT_EQ(uri.GetURIString(), "http://127.0.0.1:8080/files/a%2Fb/c%20d?x=1");
  EXPECT_EQ(URI("http://h/a%2fb").GetURIString(), "http://h/a%2Fb");
  EXPECT_EQ(URI("http://h/a%252Fb").GetURIString(), "http://h/a%252Fb");
}

TEST(UriTest, AKeyKeepsEveryByteOfItsPathLeadingSlashesIncluded) {
  struct Case {
    std::string key;
    std::string path;
  };
  // Keys begin with '/' whenever the kelsum's object prefix does: each one
  // names its own object.
  const std::vector<Case> cases = {
      {"lead", "/bucket/lead"}, {"/lead", "/bucket//lead"}, {"//lead", "/bucket///lead"}, {"dir/", "/bucket/dir/"},
      {"/", "/bucket//"},       {"a//b", "/bucket/a//b"},   {"/a b/", "/bucket//a%20b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    URI uri("http://127.0.0.1:9000");
    uri.AddPathSegment("bucket");
    uri.AddPathSegments(c.key);
    EXPECT_EQ(uri.GetURLEncodedPath(), c.path);
    // Sent and parsed back, the path still names the same key.
    EXPECT_EQ(URI(uri.GetURIString()), uri);
  }
}

TEST(UriTest, SchemeChangeMovesOnlyADefaultPort) {
  URI uri("http://host/x");
  uri.SetScheme(Scheme::HTTPS);
  EXPECT_EQ(uri.GetPort(), 443);
  URI custom("http://host:8080/x");
  custom.SetScheme(Scheme::HTTPS);
  EXPECT_EQ(custom.GetPort(), 8080);
  EXPECT_EQ(custom.GetURIString(), "https://host:8080/x");
}
