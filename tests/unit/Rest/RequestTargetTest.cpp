#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "Rest/Internal/RequestTarget.h"

namespace {

using RestInternal::ParseRequestTarget;

TEST(RequestTargetTest, SplitsPathAndDecodesQuery) {
  struct Case {
    std::string target;
    std::string path;
    HttpParameters parameters;
  };
  const Case cases[] = {
      {"/help", "/help", {}},
      {"/a%20b/c%2Fd", "/a b/c/d", {}},
      {"/p?", "/p", {}},
      {"/p?a=1&b=x+y&a=2", "/p", {{"a", "1"}, {"b", "x y"}, {"a", "2"}}},
      {"/p?flag&n=", "/p", {{"flag", ""}, {"n", ""}}},
      {"/p?k%3D=v%26w%2B&e=a=b", "/p", {{"k=", "v&w+"}, {"e", "a=b"}}},
      {"/p?a&&b&", "/p", {{"a", ""}, {"", ""}, {"b", ""}}},
      {"/p+q?x=%7e", "/p+q", {{"x", "~"}}},
  };
  for (const auto& c : cases) {
    const auto target = ParseRequestTarget(c.target);
    EXPECT_EQ(target.path, c.path) << c.target;
    EXPECT_EQ(target.parameters, c.parameters) << c.target;
  }
}

TEST(RequestTargetTest, MalformedEscapeIsSyntaxError) {
  for (const char* target : {"/p%zz", "/p?a=%2", "/p?%g1=v"}) {
    EXPECT_THROW(ParseRequestTarget(target), Poco::SyntaxException) << target;
  }
}

TEST(RequestTargetTest, WipeZeroesValuesAndRawQueryKeepingNames) {
  auto target = ParseRequestTarget("/p?user=bob&password=a-rather-long-secret-value&x");
  const std::string rawQuery = target.rawQuery;
  target.Wipe();
  EXPECT_EQ(target.rawQuery, std::string(rawQuery.size(), '\0'));
  const HttpParameters expected = {{"user", std::string(3, '\0')}, {"password", std::string(26, '\0')}, {"x", ""}};
  EXPECT_EQ(target.parameters, expected);
  EXPECT_EQ(target.path, "/p");
}

}  // namespace
