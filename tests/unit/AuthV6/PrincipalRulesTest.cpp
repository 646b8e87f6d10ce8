// The rules every new or renamed principal passes (providers, own and
// external names, reserved names) and the checks of the principal store over
// a real metadata store: the kinds of keys, records that must or must not
// exist, the providers of a membership, and one batch per change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Auth/V6/Internal/Utf8Text.h"
#include "FileSystem/Auth/V6/PrincipalHelper.h"
#include "FileSystem/Auth/V6/PrincipalManagerHelper.h"
#include "PrincipalTestKelsum.h"
#include "ThrownBy.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::PrincipalHelper;
using Auth::V6::PrincipalKeyValueHelper;
using Auth::V6::PrincipalManagerHelper;
using PrincipalTest::Id;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalTestKelsum;

// Closes the messages that refuse a character. The table compares whole messages, so a change of
// the allowed set or its wording in the rules has to be made here too.
const std::string kAllowed = "Allowed characters: a-z, A-Z, 0-9, #-_.@";

// The message of the first rule the key breaks, "" when it passes.
std::string Violation(const PrincipalManagerHelper& rules, const PrincipalKey& key) {
  // The prefix records which exception class was thrown, so a rule that changes its class fails
  // the table even when its text stays the same. An unrelated exception is not caught here and
  // fails the test itself.
  try {
    rules.ValidatePrincipalKey(key);
    return "";
  } catch (const InvalidArgumentException& e) {
    return std::string("argument: ") + GetOriginalExceptionMessage(e);
  } catch (const UserException& e) {
    return std::string("user: ") + GetOriginalExceptionMessage(e);
  }
}

// Gives a text of count characters but three times as many bytes: 1024 characters take 3072 bytes.
// With it the table shows that the length limit counts characters, since a limit of 1024 bytes
// would refuse that name.
std::string ThreeByteCharacters(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += "\xE2\x82\xAC";  // the euro sign
  }
  return text;
}

// Runs each key through ValidatePrincipalKey and compares the outcome with one string. Some rows
// sit on both sides of a limit: 128 letters pass and 129 fail for an own name, 1024 and 1025
// characters do so for an external one.
TEST(PrincipalRulesTest, NamesAndProvidersFollowTheRulesOfTheirKind) {
  const auto helper = std::make_shared<PrincipalKeyValueHelper>();
  // The second argument decides whether sso is a provider: given a helper the rules accept it,
  // given null the list in the message ends at okta.
  const PrincipalManagerHelper withSso(helper, helper);
  const PrincipalManagerHelper withoutSso(helper, nullptr);
  const PrincipalType user = PrincipalType::User;
  const PrincipalType group = PrincipalType::Group;

  struct Case {
    const char* name;
    // A reference, so the rule sets declared above must outlive the table.
    const PrincipalManagerHelper& rules;
    PrincipalKey key;
    // Empty when the key passes, otherwise the text Violation builds, prefix included.
    std::string violation;
  };
  // The order of the rules shows where a key breaks two of them: admin from google is refused for
  // its provider, not as reserved. The own provider is the empty string, which is why the provider
  // lists begin with a comma. Reserved names bind own principals and those of orvik, in capitals
  // too, while admin from okta passes.
  const std::vector<Case> cases = {
      {"own", withSso, {"bob", "", user}, ""},
      {"orvik", withSso, {"bob", "orvik", user}, ""},
      {"Orvik", withSso, {"bob", "Orvik", user}, ""},
      {"sso with sso records", withSso, {"bob", "sso", user}, ""},
      {"sso without",
       withoutSso,
       {"bob", "sso", user},
       "argument: Invalid provider for user 'Username': 'sso'. Allowed providers: ,orvik,azure,okta"},
      {"google",
       withSso,
       {"bob", "google", group},
       "argument: Invalid provider for group 'Group name': 'google'. Allowed providers: ,orvik,azure,okta,sso"},
      {"provider shown as given",
       withoutSso,
       {"bob", "Sso", group},
       "argument: Invalid provider for group 'Group name': 'Sso'. Allowed providers: ,orvik,azure,okta"},
      {"OKTA group", withSso, {"Sales Team", "OKTA", group}, ""},
      {"own group with a blank",
       withSso,
       {"Sales Team", "", group},
       "argument: Group name 'Sales Team' contains invalid characters. " + kAllowed},
      {"128 letters", withSso, {std::string(128, 'a'), "", user}, ""},
      {"129 letters",
       withSso,
       {std::string(129, 'a'), "", user},
       "argument: Username '" + std::string(129, 'a') + "' is too long. Maximum allowed length: 128"},
      {"special characters", withSso, {"j.doe#x-y_z@corp", "", user}, ""},
      {"slash", withSso, {"a/b", "", user}, "argument: Username 'a/b' contains invalid characters. " + kAllowed},
      {"non-ASCII own",
       withSso,
       {"jos\xC3\xA9", "", user},
       "argument: Username 'jos\xC3\xA9' contains invalid characters. " + kAllowed},
      {"1024 external characters", withSso, {ThreeByteCharacters(1024), "azure", user}, ""},
      {"1025 external characters",
       withSso,
       {ThreeByteCharacters(1025), "azure", user},
       "argument: Username '" + ThreeByteCharacters(1025) + "' is too long. Maximum allowed length: 1024"},
      {"reserved", withSso, {"admin", "", group}, "user: Principal admin is reserved."},
      {"reserved in capitals", withSso, {"ADMINISTRATORS", "", user}, "user: Principal ADMINISTRATORS is reserved."},
      {"reserved for orvik too", withSso, {"Admin", "orvik", user}, "user: Principal Admin is reserved."},
      {"reserved for ORVIK too", withSso, {"admins", "ORVIK", user}, "user: Principal admins is reserved."},
      {"not reserved elsewhere", withSso, {"admin", "okta", user}, ""},
      {"admin1", withSso, {"admin1", "", user}, ""},
      {"reserved before provider", withSso, {"admin", "", user}, "user: Principal admin is reserved."},
      {"provider before reservation",
       withSso,
       {"admin", "google", user},
       "argument: Invalid provider for user 'Username': 'google'. Allowed providers: ,orvik,azure,okta,sso"},
      {"empty own name", withSso, {"", "", user}, "argument: Username must not be empty."},
      {"empty external name", withSso, {"", "sso", group}, "argument: Group name must not be empty."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Violation(c.rules, c.key), c.violation) << c.name;
  }
  // The order is part of the check, as the refusal messages above list the providers in the same
  // order.
  EXPECT_EQ(withSso.GetAllowedProviders(), (std::vector<std::string>{"", "orvik", "azure", "okta", "sso"}));
  // This question goes by exact spelling: SSO counts as another provider, although the table
  // accepts OKTA and Orvik in a key.
  EXPECT_TRUE(withSso.IsNotSsoProvider("SSO"));
  EXPECT_FALSE(withSso.IsNotSsoProvider("sso"));
}

class PrincipalStoreChecksTest : public testing::Test {
 protected:
  /// The message of the refusal; the records must be as before.
  template <typename E>
  std::string Refused(const std::function<void()>& change) {
    // The dump holds values as well as keys, so a refused change that overwrote a record would
    // show just like one that added or removed a record.
    const std::vector<std::string> before = kelsum.Records();
    std::string message = MessageOf<E>(change);
    EXPECT_EQ(kelsum.Records(), before) << message;
    return message;
  }

  // The crypto data is empty and the provider is the own one. That is enough here, because these
  // tests look at keys, providers and existence and do not unlock the principal.
  Tuple PrincipalValue(const std::string& name, PrincipalType type = PrincipalType::User) {
    return kelsum.Helper()->MakePrincipalValue(name, {}, Tuple(), type, "");
  }

  // Must stay the first member: members are initialized in the order of their declaration, and the
  // two references below are taken from it.
  PrincipalTestKelsum kelsum;
  const PrincipalKeyValueHelper& helper = *kelsum.Helper();
  Auth::V6::PrincipalManagerKeyStoreAdapter& store = kelsum.Principals();
};

// The refusals come first, while nothing is stored, so a missing principal is the reason update
// and delete fail. Afterwards the same key is created, created again in vain, and updated.
TEST_F(PrincipalStoreChecksTest, CreationsAndUpdatesCheckTheirKeysAndWhatExists) {
  const Tuple key = helper.MakePrincipalKey(Id(1));
  const Tuple value = PrincipalValue("alice");
  const Tuple scramKey = helper.MakeScramKey(Id(1));
  const Tuple scramValue = BuildTuple({uint8_t{1}});
  // Two keys of the wrong form: one has 7 as its second element where the other has 1, the other
  // carries a fourth element behind the id. The refusals quote the whole key.
  const Tuple wrongKind = BuildTuple({uint8_t{6}, uint8_t{7}, Id(1)});
  const Tuple fourElements = BuildTuple({uint8_t{6}, uint8_t{1}, Id(1), uint8_t{0}});

  EXPECT_EQ(Refused<InvalidArgumentException>([&] { store.CreatePrincipal({Tuple(), value}, {}, 7); }), "Empty key");
  EXPECT_EQ(Refused<InvalidArgumentException>([&] { store.CreatePrincipal({key, Tuple()}, {}, 7); }), "Empty value");
  // A SCRAM key with an empty value is refused, and the valid principal beside it must not be
  // written either, which Refused sees in the dump.
  EXPECT_EQ(Refused<InvalidArgumentException>([&] {
              store.CreatePrincipal({key, value}, {scramKey, Tuple()}, 7);
            }),
            "Empty value");
  EXPECT_EQ(Refused<InvalidArgumentException>([&] {
              store.CreatePrincipal({wrongKind, value}, {}, 7);
            }),
            "Unexpected principal key: " + wrongKind.ToString());
  EXPECT_EQ(Refused<InvalidArgumentException>([&] {
              store.CreatePrincipal({fourElements, value}, {}, 7);
            }),
            "Unexpected principal key: " + fourElements.ToString());
  // A well-formed key in the wrong place: the principal's key is refused as a SCRAM key.
  EXPECT_EQ(Refused<InvalidArgumentException>([&] {
              store.CreatePrincipal({key, value}, {key, scramValue}, 7);
            }),
            "Unexpected scram key: " + key.ToString());
  EXPECT_EQ(Refused<UserException>([&] {
              store.UpdatePrincipal({key, value}, {}, 7);
            }),
            "Expected principal to exist: " + key.ToString());
  EXPECT_EQ(Refused<UserException>([&] { store.DeletePrincipal(key, 7); }),
            "Expected principal to exist: " + key.ToString());

  // An empty SCRAM pair writes the principal alone; a SCRAM value without a
  // key writes nothing for it.
  store.CreatePrincipal({key, value}, {Tuple(), scramValue}, 7);
  EXPECT_EQ(kelsum.Records().size(), 1u);
  // Creating is no way to overwrite: a second creation under the same key is refused even with the
  // same value.
  EXPECT_EQ(Refused<UserException>([&] {
              store.CreatePrincipal({key, value}, {}, 7);
            }),
            "Expected principal to not exist: " + key.ToString());
  // An update may bring a SCRAM record the principal did not have. The principal is rewritten
  // under its key and the SCRAM record is added, so the count goes from one to two.
  store.UpdatePrincipal({key, PrincipalValue("Alice")}, {scramKey, scramValue}, 7);
  EXPECT_EQ(kelsum.Records().size(), 2u);
  EXPECT_TRUE(kelsum.Has(scramKey));
}

// A membership needs both principals stored and of the same provider. The own provider and orvik
// count as one and case makes no difference, so Orvik joins the empty provider and okta joins
// Okta.
TEST_F(PrincipalStoreChecksTest, MembershipsJoinExistingPrincipalsOfOneProvider) {
  struct Case {
    const char* userProvider;
    const char* groupProvider;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"", "orvik", true},      {"Orvik", "", true},  {"okta", "okta", true},  {"okta", "Okta", true},
      {"okta", "azure", false}, {"", "azure", false}, {"sso", "orvik", false},
  };
  // Each round takes an odd seed for the user and that seed plus 0x80 for the group. Seven rounds
  // use 1 to 13 and 129 to 141, which keeps the ids apart from each other and from 100, 200 and
  // 201 below. Added rows must stay clear of these.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    const auto user = kelsum.AddUser(seed, std::string("u") + std::to_string(seed), c.userProvider);
    const auto group = kelsum.AddGroup(seed + 0x80, std::string("g") + std::to_string(seed), c.groupProvider);
    seed += 2;
    const Tuple key = helper.MakeMembershipKey(user, group);
    const Tuple value = helper.MakeMembershipValue("k");
    if (c.joins) {
      store.AddMembership({key, value}, 7);
      EXPECT_TRUE(kelsum.Has(key)) << c.userProvider << "/" << c.groupProvider;
    } else {
      EXPECT_EQ(Refused<UserException>([&] {
                  store.AddMembership({key, value}, 7);
                }),
                "The user and the group have different providers!")
          << c.userProvider << "/" << c.groupProvider;
    }
  }

  const auto alice = kelsum.AddUser(100, "alice");
  // No principal has the id 200, so the membership fails on its group. The message names the key
  // of the missing principal, not that of the membership.
  const Tuple missingGroup = helper.MakePrincipalKey(Id(200));
  EXPECT_EQ(Refused<UserException>([&] {
              store.AddMembership({helper.MakeMembershipKey(alice, Id(200)), helper.MakeMembershipValue("k")}, 7);
            }),
            "Expected principal to exist: " + missingGroup.ToString());
  // Here the user is missing: 201 stands in the user's place and alice, who exists, in the
  // group's. A removal checks for the principals too, rather than quietly removing nothing.
  EXPECT_EQ(Refused<UserException>([&] { store.RemoveMembership(helper.MakeMembershipKey(Id(201), alice), 7); }),
            "Expected principal to exist: " + helper.MakePrincipalKey(Id(201)).ToString());
  const Tuple notMembership = helper.MakePrincipalKey(alice);
  EXPECT_EQ(Refused<InvalidArgumentException>([&] { store.RemoveMembership(notMembership, 7); }),
            "Unexpected membership key: " + notMembership.ToString());
  // With key and value both empty, the key is the one reported.
  EXPECT_EQ(Refused<InvalidArgumentException>([&] { store.AddMembership({Tuple(), Tuple()}, 7); }), "Empty key");
}

TEST(PrincipalHelperTest, ExtraKeysAndClearedRangesGoIntoTheSameBatch) {
  PrincipalTestKelsum kelsum;
  const auto& helper = *kelsum.Helper();
  // Writes to the metadata store without the checks of the principal store, so the membership
  // below can name group 60 although no such principal exists.
  const PrincipalHelper writes(kelsum.Helper(), &kelsum.Store());
  const auto alice = kelsum.AddUser(1, "alice");
  const Tuple marker = BuildTuple({uint8_t{6}, uint8_t{99}});
  // A login item of another principal, there to show that clearing alice's range leaves the others
  // alone.
  const Tuple other = helper.MakeLoginItemKey(Id(50), 1);
  kelsum.Put(other, BuildTuple({uint8_t{1}}));
  // AddUser already gave alice login item 1. A second one shows that the range takes in more than
  // a single record.
  kelsum.Put(helper.MakeLoginItemKey(alice, 2), BuildTuple({uint8_t{1}}));

  writes.PutMembershipRecord({helper.MakeMembershipKey(alice, Id(60)), helper.MakeMembershipValue("k")}, marker);
  EXPECT_TRUE(kelsum.Has(marker));
  EXPECT_TRUE(kelsum.Has(helper.MakeMembershipKey(alice, Id(60))));

  // An empty range clears nothing (not the whole store).
  const Tuple principal = helper.MakePrincipalKey(alice);
  // The principal, its SCRAM record and its membership go by the principal key alone. Login items
  // go only with a range, so item 1 is still there afterwards.
  writes.DeletePrincipalRecords(principal, TupleRange());
  EXPECT_TRUE(kelsum.Has(helper.MakeLoginItemKey(alice, 1)));
  EXPECT_TRUE(kelsum.Has(marker));
  EXPECT_TRUE(kelsum.Has(other));
  EXPECT_FALSE(kelsum.Has(principal));
  EXPECT_FALSE(kelsum.Has(helper.MakeScramKey(alice)));
  EXPECT_FALSE(kelsum.Has(helper.MakeMembershipKey(alice, Id(60))));

  // The principal is already gone, and the call still clears the range: items 1 and 2 go, the one
  // of id 50 stays.
  writes.DeletePrincipalRecords(principal, helper.LoginItemKeyRangeOfPrincipal(alice));
  EXPECT_FALSE(kelsum.Has(helper.MakeLoginItemKey(alice, 1)));
  EXPECT_FALSE(kelsum.Has(helper.MakeLoginItemKey(alice, 2)));
  EXPECT_TRUE(kelsum.Has(other));
}

}  // namespace

namespace {

TEST(PrincipalRulesTest, NamesCompareLowerCasedAsTheirTextsLowerCase) {
  // One literal is written in two pieces because a hex escape takes in every hex digit that
  // follows it, and the letter e is one.
  const std::vector<std::string> texts = {"ABC",
                                          "\xC3\x89mile",
                                          "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6",
                                          "Stra\xC3\x9F"
                                          "e",
                                          "\xC4\xB0stanbul",
                                          "MiXeD-123_@#",
                                          ""};
  for (const std::string& text : texts) {
    const std::string lowered = Utf8ToLower(text);
    std::string appended;
    Auth::V6::Internal::AppendLowered(text, appended);
    EXPECT_EQ(appended, lowered) << text;
    EXPECT_TRUE(Auth::V6::Internal::LowersTo(text, lowered)) << text;
    // One character more, or one byte less as below, must not match, so a comparison that stops at
    // the end of the shorter text fails here.
    EXPECT_FALSE(Auth::V6::Internal::LowersTo(text, lowered + "x")) << text;
    // For the empty text the size minus one would wrap to the largest size, and substr would
    // return the whole empty text, which does match.
    if (!lowered.empty()) {
      EXPECT_FALSE(Auth::V6::Internal::LowersTo(text, lowered.substr(0, lowered.size() - 1))) << text;
    }
  }
  // Same length and a different last letter, which the length checks above cannot show.
  EXPECT_FALSE(Auth::V6::Internal::LowersTo("abc", "abd"));
}

}  // namespace
