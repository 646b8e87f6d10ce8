// The texts of principal types and keys, and reading a type back.
#include "FileSystem/Auth/Types/PrincipalTypes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using Auth::PrincipalType;

TEST(PrincipalTypesTest, TypesReadBackWithoutRegardToCaseAndNothingElse) {
  struct Case {
    std::string text;
    bool valid;
    PrincipalType type;
  };
  // "use" and "Groups" rule out prefix matches in either direction, and "user " rules out
  // trimming. The last row has five characters with the NUL counted, so a comparison that stopped
  // at the NUL would wrongly accept it. In the invalid rows the type is a filler that is not read.
  const std::vector<Case> cases = {
      {"user", true, PrincipalType::User},
      {"User", true, PrincipalType::User},
      {"USER", true, PrincipalType::User},
      {"group", true, PrincipalType::Group},
      {"GrOuP", true, PrincipalType::Group},
      {"Groups", false, {}},
      {"use", false, {}},
      {"", false, {}},
      {"user ", false, {}},
      {std::string("user\0", 5), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.valid) {
      EXPECT_EQ(Auth::PrincipalTypeFromString(c.text), c.type);
      continue;
    }
    try {
      (void)Auth::PrincipalTypeFromString(c.text);
      // This records a failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "read as a type";
    } catch (const InvalidArgumentException& error) {
      // A message ends at a NUL byte, as every C string does.
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)),
                std::string(("Invalid principal type: " + c.text).c_str()));
    }
  }
}

TEST(PrincipalTypesTest, KeysShowTheirNameAndWhereTheKindMattersTheirType) {
  EXPECT_EQ(Auth::PrincipalTypeToString(PrincipalType::User), "user");
  EXPECT_EQ(Auth::PrincipalTypeToString(PrincipalType::Group), "group");
  // A value outside the enumeration does not throw but is written as its decimal number, 255
  // included, not as a character.
  EXPECT_EQ(Auth::PrincipalTypeToString(static_cast<PrincipalType>(2)), "2");
  EXPECT_EQ(Auth::PrincipalTypeToString(static_cast<PrincipalType>(255)), "255");

  const Auth::PrincipalKey admins{"admins", "okta", PrincipalType::Group};
  // The plain text and the stream output carry the name alone. The provider appears in no text
  // form, only in the JSON object.
  EXPECT_EQ(Auth::PrincipalKeyToString(admins), "admins");
  EXPECT_EQ(Auth::DescribePrincipalKey(admins), "admins [group]");
  // A default key has an empty name and the type user; the separating space stays in front of the
  // bracket.
  EXPECT_EQ(Auth::DescribePrincipalKey(Auth::PrincipalKey{}), " [user]");
  std::ostringstream stream;
  stream << admins;
  EXPECT_EQ(stream.str(), "admins");

  Poco::JSON::Object object;
  Auth::PrincipalKeyToJson(admins, object);
  EXPECT_EQ(object.getValue<std::string>("name"), "admins");
  EXPECT_EQ(object.getValue<std::string>("provider"), "okta");
  EXPECT_EQ(object.getValue<std::string>("type"), "group");
}

}  // namespace
