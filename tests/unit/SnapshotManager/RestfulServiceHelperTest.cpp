// The proofs a REST request carries in its query: names in any case, the
// password possibly empty, the token required.
#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

TEST(RestfulServiceHelperTest, ProofsAreFoundByNameInAnyCaseAndMissingOnesAreNamed) {
  struct Case {
    const char* name;
    HttpParameters query;
    std::optional<std::string> password;  // none: refused with passwordError
    std::string passwordError;
    std::optional<std::string> token;  // none: refused
  };
  const std::string noToken = "Empty required parameter 'workspaceAccessToken' is not allowed!";
  const std::vector<Case> cases = {
      {"both", {{"password", "pw"}, {"workspaceAccessToken", "tok"}}, "pw", "", "tok"},
      {"other case", {{"PassWord", "pw"}, {"WORKSPACEACCESSTOKEN", "tok"}}, "pw", "", "tok"},
      {"empty values", {{"password", ""}, {"workspaceAccessToken", ""}}, "", "", std::nullopt},
      {"none", {{"name", "nightly"}}, std::nullopt, "Parameter 'password' is required!", std::nullopt},
      {"first of two",
       {{"workspaceAccessToken", "a"}, {"workspaceAccessToken", "b"}},
       std::nullopt,
       "Parameter 'password' is required!",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.password) {
      EXPECT_EQ(RestfulServiceHelper::GetPassword(c.query), SecureString(c.password->c_str()));
    } else {
      try {
        (void)RestfulServiceHelper::GetPassword(c.query);
        ADD_FAILURE() << "a password without its parameter";
      } catch (const InvalidArgumentException& error) {
        EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), c.passwordError);
      }
    }
    if (c.token) {
      EXPECT_EQ(RestfulServiceHelper::GetWorkspaceAccessToken(c.query), SecureString(c.token->c_str()));
      const AuthorizationParams proof = RestfulServiceHelper::GetWorkspaceTokenAuthorization(c.query);
      EXPECT_EQ(GetWorkspaceAccessToken(proof), SecureString(c.token->c_str()));
    } else {
      for (int form = 0; form < 2; ++form) {
        try {
          if (form == 0) {
            (void)RestfulServiceHelper::GetWorkspaceAccessToken(c.query);
          } else {
            (void)RestfulServiceHelper::GetWorkspaceTokenAuthorization(c.query);
          }
          ADD_FAILURE() << "a token without its value";
        } catch (const InvalidArgumentException& error) {
          EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), noToken);
        }
      }
    }
  }
}

}  // namespace
