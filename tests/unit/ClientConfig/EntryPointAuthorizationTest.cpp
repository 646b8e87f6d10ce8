// The two proofs taken apart, and the stored record of an operation.
#include "ConfigManager/Client/EntryPointAuthorization.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Tuple/TupleElement.h"

namespace {

TEST(EntryPointAuthorizationTest, EachProofGivesItsOwnSecretAndRefusesTheOther) {
  const AuthorizationParams password(PasswordAuthorization{SecureString("pw-1")});
  const AuthorizationParams token(WorkspaceTokenAuthorization{SecureString("tok-1")});
  EXPECT_EQ(GetPassword(password), SecureString("pw-1"));
  EXPECT_EQ(GetWorkspaceAccessToken(token), SecureString("tok-1"));
  try {
    (void)GetPassword(token);
    ADD_FAILURE() << "a token read as a password";
  } catch (const ObjectParseException& error) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)),
              "Could not get AuthorizationParams as PasswordAuthorization");
  }
  try {
    (void)GetWorkspaceAccessToken(password);
    ADD_FAILURE() << "a password read as a token";
  } catch (const ObjectParseException& error) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)),
              "Could not get AuthorizationParams as WorkspaceTokenAuthorization");
  }
}

TEST(EntryPointAuthorizationTest, ARecordNamesTheUserAndTheTimeBeforeTheDetails) {
  const Tuple details = BuildTuple({TupleElement(std::string("Net.Admin")), uint32_t{7}});
  const int64_t before = std::time(nullptr);
  const Tuple record = MakeOperationRecord("alice", details);
  const int64_t after = std::time(nullptr);
  ASSERT_EQ(record.Size(), 4u);
  EXPECT_EQ(record.Get(0).TextAsString(), "alice");
  const std::string time = record.Get(1).TextAsString();
  EXPECT_EQ(time.size(), 20u);
  EXPECT_EQ(time.back(), 'Z');
  bool matched = false;
  for (int64_t second = before; second <= after; ++second) {
    matched = matched || time == FormatTime(second, TimeZoneMode::Utc);
  }
  EXPECT_TRUE(matched) << time;
  EXPECT_EQ(record.Get(2).TextAsString(), "Net.Admin");
  EXPECT_EQ(record.Get(3).GetUInt32(), 7u);
  EXPECT_EQ(MakeOperationRecord("bob", Tuple()).Size(), 2u);
}

}  // namespace
