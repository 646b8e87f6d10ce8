// fuzz-links: Common
// fuzz-sources: src/Audit/Utils/AccessCommon.cpp
// Feeds outside paths (what a user hands the file system) to the audit
// directory's rules: every path has one canonical form, which the rules
// answer alike; nothing outside the directory is refused; the directory is
// inside itself; a detour through ".." or "." changes no verdict; a move or
// a link is refused exactly when one of its paths is inside.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Audit/Utils/AccessCommon.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"

namespace {

using Path = boost::filesystem::path;

bool Refused(AuditRestrictType type, bool admin, const Path& path, const std::optional<Path>& target) {
  try {
    CheckAuditDirAccess(type, admin, path, target);
    return false;
  } catch (const AuthorizationException&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t split = text.find('\n');
  const Path path(text.substr(0, split));
  const std::optional<Path> target =
      split == std::string::npos ? std::nullopt : std::optional<Path>(Path(text.substr(split + 1)));

  const Path canonical = CanonicalAuditPath(path);
  Check(CanonicalAuditPath(canonical) == canonical);
  Check(IsInsideAuditDir(canonical) == IsInsideAuditDir(path));
  Check(IsAuditDir(canonical) == IsAuditDir(path));
  Check(!IsAuditDir(path) || IsInsideAuditDir(path));
  const Path detour = Path("/a/./b/../..") / path;
  Check(IsInsideAuditDir(detour) == IsInsideAuditDir(path));

  for (uint8_t value = 0; value <= 12; ++value) {
    const auto type = static_cast<AuditRestrictType>(value);
    for (const bool admin : {false, true}) {
      const bool refused = Refused(type, admin, path, target);
      Check(refused == Refused(type, admin, detour, target));
      if (type == AuditRestrictType::Move || type == AuditRestrictType::CreateLink) {
        Check(refused == (IsInsideAuditDir(path) || (target && IsInsideAuditDir(*target))));
      } else {
        Check(!refused || IsInsideAuditDir(path));
        Check(refused == Refused(type, admin, path, std::nullopt));
      }
    }
  }
  return 0;
}
