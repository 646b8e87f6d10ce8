/*
 * Fills in a principal for shares that list none, working on its own copy of the list.
 */
#include "Client/Kelsum/Internal/SessionShares.h"

#include <algorithm>

namespace Internal {

ShareAccessList NameShareHolder(ShareAccessList shares, const Auth::Principal& holder) {
  for (ShareAccess& share : shares) {
    if (share.principals.empty()) {
      ShareAccess::PrincipalPermissions named;
      // Needs `principalId` to be at least as long as `holder.id`.
      std::copy(holder.id.begin(), holder.id.end(), named.principalId.begin());
      named.permissions = share.access.permissions;
      share.principals.push_back(named);
    }
  }
  return shares;
}

}  // namespace Internal
