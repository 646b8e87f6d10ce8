// The rules that keep users out of the reserved audit directory
// ".orvik_audit" in the kelsum root: nobody creates, writes, changes, links,
// moves or pre-hydrates anything there; ordinary users do not even see or
// read it; administrators read it and delete the log files in it, never the
// directory itself. A refusal throws AuthorizationException
// "Authorization exception.". The audit trail's own writes do not pass
// here: it reaches the file-system actor directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"

/// The kind of operation under test. Values above Delete are never refused.
enum class AuditRestrictType : uint8_t {
  /// Creating, opening for writing, changing contents: refused inside.
  Create = 0,
  /// Administrators pass; others are refused inside.
  Read = 1,
  ReadAttributes = 2,
  /// Attributes, owner, mode, times: refused inside.
  WriteAttributes = 3,
  DirectLink = 4,
  /// As Read.
  Pin = 5,
  PreHydrate = 6,
  /// Refused when the path or the target is inside, whoever asks.
  Move = 7,
  CreateLink = 8,
  /// Administrators are refused only the directory itself; others inside.
  Delete = 9,
};

using IsAuditDirFunc = std::function<bool()>;
using IsInsideAuditDirFunc = std::function<bool()>;

/// The kelsum path as it resolves: separators, "." and ".." taken out (".."
/// never climbs above the root), relative, so that every spelling of a path
/// meets the same test. The root is the empty path.
boost::filesystem::path CanonicalAuditPath(const boost::filesystem::path& path);

/// The path names the directory itself, letter case ignored.
bool IsAuditDir(const boost::filesystem::path& path);
bool IsAuditDir(const FileId& id);
/// The path names the directory or something below it, letter case
/// ignored; only the first element counts (a/.orvik_audit is not inside).
bool IsInsideAuditDir(const boost::filesystem::path& path);

/// The path form: returns when allowed, throws when refused.
void CheckAuditDirAccess(AuditRestrictType type, bool administrator, const boost::filesystem::path& path,
                         const std::optional<boost::filesystem::path>& target = std::nullopt);

/// The identifier form, for operations that name the entry by id; the caller
/// tells whether the entry lies in the directory (absent counts as outside;
/// the directory's own id is inside).
/// Move and CreateLink throw NotImplementedException: they have no id form.
void CheckAuditDirAccessById(std::optional<bool> insideAuditDir, AuditRestrictType type, bool administrator,
                             const FileId& id);

/// Removes the directory's entry (by its reserved id) from a listing,
/// keeping the order of the others.
void HideAuditDirEntry(std::vector<FsEntry>* entries);
