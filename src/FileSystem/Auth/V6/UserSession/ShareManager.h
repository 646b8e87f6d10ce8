// The shares of a kelsum as a user session serves them: granting and
// revoking a principal's access to a directory, and describing who holds
// which directory. Sent as method calls to the session actor, which tells the
// file-system actor of every grant and revocation.
#pragma once

#include <string>
#include <vector>

#include "FileSystem/Auth/AccessManagerBase.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"

namespace Auth {

class ShareManager {
 public:
  virtual ~ShareManager() = default;

  /// Gives the principal `permissions` on the directory at `path`, or
  /// changes the permissions it holds there.
  virtual void GrantAccess(const PrincipalKey& principal, const std::string& path,
                           const Permissions& permissions) = 0;
  virtual void RevokeAccess(const PrincipalKey& principal, const std::string& path) = 0;
  /// Every principal on the directory at `path`.
  virtual ShareInfo GetShareInfo(const std::string& path) = 0;
  /// Every shared directory; unless `raw`, the administrators appear on the
  /// root share instead of their own entries.
  virtual std::vector<ShareInfo> ListShareInfo(bool raw) = 0;
};

}  // namespace Auth
