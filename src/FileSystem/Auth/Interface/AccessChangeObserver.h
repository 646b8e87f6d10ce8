// What the user session tells the file system of the user's shares: the
// whole current list, whenever it may have changed. Served by the file-system
// actor; the session does not wait for it.
#pragma once

#include "FileSystem/Auth/Interface/ShareAccess.h"

namespace Auth {

class AccessChangeObserver {
 public:
  virtual ~AccessChangeObserver() = default;
  /// The current user's shares; replaces every earlier list.
  virtual void OnAccessChanged(const ShareAccessList& shares) = 0;
};

}  // namespace Auth
