// The audit directory's rules as pure functions: every kind of operation by
// path and by id, for administrators and ordinary users, and the listing
// filter.
#include "Audit/Utils/AccessCommon.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

using T = AuditRestrictType;
using Path = boost::filesystem::path;

bool Refused(T type, bool admin, const Path& path, const std::optional<Path>& target = std::nullopt) {
  try {
    CheckAuditDirAccess(type, admin, path, target);
    return false;
  } catch (const AuthorizationException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "Authorization exception.");
    return true;
  }
}

TEST(AuditAccessCommonTest, PathsAreTestedInTheirCanonicalForm) {
  struct Case {
    const char* path;
    bool dir;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/.orvik_audit", true, true},
      {".orvik_audit", true, true},
      {"/.orvik_audit/", true, true},
      {"/.orvik_audit/.", true, true},
      {"/./.orvik_audit", true, true},
      {"//.orvik_audit//", true, true},
      {"/.ORVIK_AUDIT", true, true},
      {"/.Orvik_Audit/", true, true},
      {"/a/../.orvik_audit", true, true},
      {"/../.orvik_audit", true, true},
      {"/.orvik_audit/x/..", true, true},
      {"/.orvik_audit/x", false, true},
      {"/.orvik_audit/2024/01/f", false, true},
      {"/a/../.ORVIK_audit/f", false, true},
      // The Kelvin sign (U+212A) is a "K" to the path resolver.
      {"/.orvi\xE2\x84\xAA_audit", true, true},
      {"/.ORVI\xE2\x84\xAA_AUDIT/f", false, true},
      {"/a/.orvik_audit", false, false},
      {"/.orvik_auditx", false, false},
      {"/.orvik_audit/..", false, false},
      {"/.orvik_audit/../a", false, false},
      {"", false, false},
      {"/", false, false},
      {".", false, false},
      {"..", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsAuditDir(Path(c.path)), c.dir);
    EXPECT_EQ(IsInsideAuditDir(Path(c.path)), c.inside);
  }
  EXPECT_EQ(CanonicalAuditPath("/a/./b/../c/"), Path("a/c"));
  EXPECT_EQ(CanonicalAuditPath("/../.."), Path());
}

TEST(AuditAccessCommonTest, EachKindRefusesWhomItShould) {
  struct Case {
    T type;
    // Refused for: ordinary user on dir, on inside; administrator on dir, on inside.
    bool userDir, userInside, adminDir, adminInside;
  };
  const std::vector<Case> cases = {
      {T::Create, true, true, true, true},
      {T::Read, true, true, false, false},
      {T::ReadAttributes, true, true, false, false},
      {T::WriteAttributes, true, true, true, true},
      {T::DirectLink, true, true, true, true},
      {T::Pin, true, true, false, false},
      {T::PreHydrate, true, true, true, true},
      {T::Delete, true, true, true, false},
      {T::Move, true, true, true, true},
      {T::CreateLink, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(Refused(c.type, false, "/.Orvik_Audit/"), c.userDir);
    EXPECT_EQ(Refused(c.type, false, "/.orvik_audit/2024/01/f"), c.userInside);
    EXPECT_EQ(Refused(c.type, true, "/x/../.orvik_audit"), c.adminDir);
    EXPECT_EQ(Refused(c.type, true, ".orvik_audit/./f"), c.adminInside);
    for (const bool admin : {false, true}) {
      EXPECT_FALSE(Refused(c.type, admin, "/a/.orvik_audit"));
      EXPECT_FALSE(Refused(c.type, admin, "/.orvik_auditx/f"));
      EXPECT_FALSE(Refused(c.type, admin, "/"));
      EXPECT_FALSE(Refused(c.type, admin, ""));
    }
  }
  for (const bool admin : {false, true}) {
    EXPECT_FALSE(Refused(static_cast<T>(10), admin, "/.orvik_audit/f"));
    EXPECT_FALSE(Refused(static_cast<T>(255), admin, "/.orvik_audit"));
  }
}

TEST(AuditAccessCommonTest, MovesAndLinksLookAtBothPaths) {
  for (const T type : {T::Move, T::CreateLink}) {
    for (const bool admin : {false, true}) {
      EXPECT_TRUE(Refused(type, admin, "/a", Path("/.orvik_audit/a")));
      EXPECT_TRUE(Refused(type, admin, "/b/../.orvik_audit/a", Path("/a")));
      EXPECT_TRUE(Refused(type, admin, "/a", Path("/b/../.ORVIK_AUDIT")));
      EXPECT_FALSE(Refused(type, admin, "/a", Path("/b")));
      EXPECT_FALSE(Refused(type, admin, "/a", std::nullopt));
    }
  }
  // The other kinds never look at a target.
  EXPECT_FALSE(Refused(T::Create, false, "/a", Path("/.orvik_audit/a")));
}

TEST(AuditAccessCommonTest, ByIdTheCallerTellsWhereTheEntryLies) {
  const FileId other(9, 9);
  const auto refused = [](std::optional<bool> inside, T type, bool admin, const FileId& id) {
    return ThrownBy<AuthorizationException>([&] { CheckAuditDirAccessById(inside, type, admin, id); }).thrown;
  };
  const auto allowed = [](std::optional<bool> inside, T type, bool admin, const FileId& id) {
    CheckAuditDirAccessById(inside, type, admin, id);
    return true;
  };
  for (const T type : {T::Read, T::ReadAttributes, T::Pin, T::Delete}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_TRUE(refused(true, type, false, other));
    EXPECT_TRUE(allowed(false, type, false, other));
    EXPECT_TRUE(allowed(std::nullopt, type, false, other));
    EXPECT_TRUE(allowed(true, type, true, other));
  }
  for (const T type : {T::Create, T::WriteAttributes, T::DirectLink, T::PreHydrate}) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_TRUE(refused(true, type, false, other));
    EXPECT_TRUE(refused(true, type, true, other));
    EXPECT_TRUE(allowed(std::nullopt, type, true, other));
    // The directory's own id is inside whatever the caller says.
    EXPECT_TRUE(refused(std::nullopt, type, true, FileId::ReservedId5()));
  }
  EXPECT_TRUE(refused(std::nullopt, T::Delete, true, FileId::ReservedId5()));
  EXPECT_TRUE(refused(std::nullopt, T::Read, false, FileId::ReservedId5()));
  EXPECT_TRUE(allowed(std::nullopt, T::Read, true, FileId::ReservedId5()));
  for (const T type : {T::Move, T::CreateLink}) {
    const Thrown thrown =
        ThrownBy<NotImplementedException>([&] { CheckAuditDirAccessById(false, type, true, other); });
    EXPECT_EQ(thrown.message, "This operation is not implemented.");
  }
}

TEST(AuditAccessCommonTest, TheListingFilterDropsOnlyTheDirectory) {
  std::vector<FsEntry> entries(4);
  entries[0].fileId = FileId(1, 1);
  entries[1].fileId = FileId::ReservedId5();
  entries[2].fileId = FileId(1, 3);
  entries[3].fileId = FileId(1, 2);
  HideAuditDirEntry(&entries);
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].fileId, FileId(1, 1));
  EXPECT_EQ(entries[1].fileId, FileId(1, 3));
  EXPECT_EQ(entries[2].fileId, FileId(1, 2));
}

}  // namespace
