/*
 * Decides whether an operation may touch the audit directory, from a path or from an identifier.
 * Both public checks settle Move and CreateLink themselves and hand the other kinds to one shared
 * rule table, passing two predicates that answer "is the directory" and "is inside it" for their
 * form. The path predicates compare the first element of the canonical path, the identifier ones
 * the reserved id and the caller's flag. No state is kept between calls.
 */
#include "Audit/Utils/AccessCommon.h"

#include <algorithm>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"

namespace {

constexpr char kAuditDirName[] = ".orvik_audit";

// The path resolver's rule, which finds the directory also under a name
// such as ".orvi\u212A_audit" (the Kelvin sign folds to "k"): `name` is in
// lower case.
bool EqualsIgnoringCase(const std::string& text, const char* name) { return Utf8ToLower(text) == name; }

/// The elements of the canonical path.
std::vector<std::string> CanonicalElements(const boost::filesystem::path& path) {
  // Split by hand: the path library reads a leading "//name" as a network
  // root, which the kelsum's resolver does not.
  std::vector<std::string> elements;
  const std::string text = path.generic_string();
  size_t begin = 0;
  // The bound is inclusive so that an empty text ends after one empty piece. "//a/./b/../c/" gives
  // "a" and "c": empty pieces and "." are skipped, and ".." takes "b" away again.
  while (begin <= text.size()) {
    const size_t end = std::min(text.find('/', begin), text.size());
    const std::string name = text.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      // A ".." at the root is dropped, so "/../.orvik_audit" still yields the directory's name as
      // first element.
      if (!elements.empty()) {
        elements.pop_back();
      }
      continue;
    }
    elements.push_back(name);
  }
  return elements;
}

// The predicates are called only where the answer depends on them: an administrator's Read returns
// without any test of the place.
void CheckAuditDirAccessCommon(AuditRestrictType type, bool administrator, const IsAuditDirFunc& isAuditDir,
                               const IsInsideAuditDirFunc& isInside) {
  switch (type) {
    case AuditRestrictType::Read:
    case AuditRestrictType::ReadAttributes:
    case AuditRestrictType::Pin:
      if (!administrator && isInside()) {
        ORVIK_THROW(AuthorizationException());
      }
      return;
    case AuditRestrictType::Create:
    case AuditRestrictType::WriteAttributes:
    case AuditRestrictType::DirectLink:
    case AuditRestrictType::PreHydrate:
      if (isInside()) {
        ORVIK_THROW(AuthorizationException());
      }
      return;
    case AuditRestrictType::Delete:
      // An administrator may delete "/.orvik_audit/x" but not "/.orvik_audit"; for others both are
      // inside and refused.
      if (administrator) {
        if (isAuditDir()) {
          ORVIK_THROW(AuthorizationException());
        }
      } else if (isInside()) {
        ORVIK_THROW(AuthorizationException());
      }
      return;
    // Move and CreateLink are settled by the callers before this point; a kind added to the enum
    // passes unchecked until it gets a case here.
    default:
      return;
  }
}

}  // namespace

boost::filesystem::path CanonicalAuditPath(const boost::filesystem::path& path) {
  boost::filesystem::path canonical;
  for (const std::string& element : CanonicalElements(path)) {
    canonical /= element;
  }
  return canonical;
}

bool IsAuditDir(const boost::filesystem::path& path) {
  const std::vector<std::string> elements = CanonicalElements(path);
  // Exactly one element is required, so the root (none) does not match, while ".orvik_audit/x/.."
  // resolves to the directory and does.
  return elements.size() == 1 && EqualsIgnoringCase(elements.front(), kAuditDirName);
}

bool IsAuditDir(const FileId& id) { return id.IsReservedId5(); }

bool IsInsideAuditDir(const boost::filesystem::path& path) {
  const std::vector<std::string> elements = CanonicalElements(path);
  return !elements.empty() && EqualsIgnoringCase(elements.front(), kAuditDirName);
}

void CheckAuditDirAccess(AuditRestrictType type, bool administrator, const boost::filesystem::path& path,
                         const std::optional<boost::filesystem::path>& target) {
  if (type == AuditRestrictType::Move || type == AuditRestrictType::CreateLink) {
    // Either end is enough for a refusal: an entry may neither leave the directory nor be brought
    // into it.
    if (IsInsideAuditDir(path) || (target && IsInsideAuditDir(*target))) {
      ORVIK_THROW(AuthorizationException());
    }
    return;
  }
  CheckAuditDirAccessCommon(
      type, administrator, [&path] { return IsAuditDir(path); }, [&path] { return IsInsideAuditDir(path); });
}

void CheckAuditDirAccessById(std::optional<bool> insideAuditDir, AuditRestrictType type, bool administrator,
                             const FileId& id) {
  if (type == AuditRestrictType::Move || type == AuditRestrictType::CreateLink) {
    ORVIK_THROW(NotImplementedException());
  }
  CheckAuditDirAccessCommon(
      type, administrator, [&id] { return IsAuditDir(id); },
      [&insideAuditDir, &id] { return insideAuditDir.value_or(false) || IsAuditDir(id); });
}

// Goes by the reserved id and not by name, so an entry elsewhere that merely shares the name stays
// listed. The pointer must not be null.
void HideAuditDirEntry(std::vector<FsEntry>* entries) {
  entries->erase(std::remove_if(entries->begin(), entries->end(),
                                [](const FsEntry& entry) { return entry.fileId.IsReservedId5(); }),
                 entries->end());
}
