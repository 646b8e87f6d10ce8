/*
 * Pins down two steps of the audit set-up: cutting a configured string into one or two keys by
 * format version, and appending a share that carries such keys to a share list. The parser takes
 * its version as an argument, whereas the share functions follow the version put in force by a
 * scope object. Both steps run on plain values, so no test here starts an actor.
 */
#include "FileSystem/Client/Audit/AuditDirCreator.h"

// The key setting's parsers and the audit share; what needs the file-system
// actor runs against the real one with the audit trail's tests.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

TEST(AuditDirCryptoSetting, TheValueSplitsIntoKeysByFormat) {
  const std::string k1(32, 'a');
  const std::string k2(32, 'b');
  struct Case {
    KelsumVersion version;
    std::string value;
    std::string key;
    std::optional<std::string> second;
  };
  // V11 and V6 cut by position: bytes 0 to 31 form the first key and up to 32 more the second, so
  // "tail" at offset 64 is dropped. With exactly 32 bytes the second key is present but empty,
  // which differs from the nullopt of an empty value. V4 and V3 keep the whole value as one key,
  // whatever its length.
  const std::vector<Case> cases = {
      {KelsumVersion::V11, k1 + k2, k1, k2},
      {KelsumVersion::V6, k1 + k2 + "tail", k1, k2},
      {KelsumVersion::V11, k1, k1, std::string()},
      {KelsumVersion::V11, k1 + "short", k1, std::string("short")},
      {KelsumVersion::V11, "", "", std::nullopt},
      {KelsumVersion::V4, k1 + k2 + "tail", k1 + k2 + "tail", std::nullopt},
      {KelsumVersion::V3, "seven b", "seven b", std::nullopt},
      {KelsumVersion::V4, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.ToString() + " " + std::to_string(c.value.size()));
    const ShareAccess::Access access =
        MakeAuditDirCryptoSettingParser(c.version)->Parse(Config::Setting(kAuditDirCryptoKeySetting, c.value));
    EXPECT_EQ(std::string(access.fwdKey.data(), access.fwdKey.size()), c.key);
    // Fatal on mismatch, because the branch below dereferences bwdKey on the strength of c.second
    // alone.
    ASSERT_EQ(access.bwdKey.has_value(), c.second.has_value());
    if (c.second) {
      EXPECT_EQ(std::string(access.bwdKey->data(), access.bwdKey->size()), *c.second);
    }
    EXPECT_TRUE(access.permissions.IsEmpty());
  }
  // One byte short of a first key throws, although an empty value parses.
  EXPECT_THROW(MakeAuditDirCryptoSettingParser(KelsumVersion::V11)
                   ->Parse(Config::Setting(kAuditDirCryptoKeySetting, std::string(31, 'x'))),
               std::out_of_range);
}

TEST(AuditShare, IsAddedOnceWithItsKeysAndNamedOnlyBelowFormat6) {
  KvHelpersTest::KelsumScope version(KelsumVersion::V11);
  const Logger logger("AuditShareTest");
  ShareAccess::Access keys;
  keys.fwdKey = SecureString(32, 'f');
  keys.bwdKey = SecureString(32, 'b');
  // Differs from the Full expected below, so copied permissions would show.
  keys.permissions = Permissions{Permission::Read};
  ShareAccess other;
  other.rootId = FileId(12, 3);
  other.principals.push_back({{7}, Permissions{Permission::Read}});

  const ShareAccessList added = AddAuditShare(logger, keys, {other});
  ASSERT_EQ(added.size(), 2u);
  const ShareAccess& audit = added[1];
  EXPECT_EQ(audit.rootId, FileId::ReservedId5());
  ASSERT_EQ(audit.principals.size(), 1u);
  EXPECT_EQ(audit.principals[0].principalId, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(audit.principals[0].permissions, Permissions{Permission::Full});
  EXPECT_EQ(audit.access.permissions, Permissions{Permission::Full}) << "not taken from the keys' access";
  EXPECT_EQ(audit.access.fwdKey, keys.fwdKey);
  EXPECT_EQ(audit.access.bwdKey, keys.bwdKey);
  EXPECT_FALSE(audit.name.has_value());
  EXPECT_TRUE(IsAuditShare(audit));
  EXPECT_EQ(AddAuditShare(logger, keys, added).size(), 2u) << "already there";

  // Without keys the list comes back with just the share it had.
  ShareAccess::Access noKeys;
  EXPECT_EQ(AddAuditShare(logger, noKeys, {other}).size(), 1u);

  // The reserved id alone does not make the audit share.
  ShareAccess twoEntries = audit;
  twoEntries.principals.push_back(audit.principals[0]);
  ShareAccess otherEntry = audit;
  otherEntry.principals[0].permissions = Permissions{Permission::Read};
  // Both keep the reserved root id, yet neither blocks the real share from being appended after
  // them.
  for (const ShareAccess& lookalike : {twoEntries, otherEntry}) {
    EXPECT_FALSE(IsAuditShare(lookalike));
    const ShareAccessList beside = AddAuditShare(logger, keys, {lookalike});
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_TRUE(IsAuditShare(beside[1]));
  }

  // Takes over from the V11 scope, which is still alive; only the name depends on it here.
  KvHelpersTest::KelsumScope older(KelsumVersion::V4);
  EXPECT_EQ(AddAuditShare(logger, keys, {}).at(0).name, std::optional<std::string>(".orvik_audit"));
}

}  // namespace
