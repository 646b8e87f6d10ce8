// What the host operating-system layer hears of the user's shares, so that
// the mounted tree follows them: which names may have appeared or vanished,
// and the shares the tree now presents. Calls are one-way: the layer hands
// them on and returns without waiting for the host.
#pragma once

#include <string>
#include <vector>

#include "FileSystem/Auth/Interface/ShareAccess.h"

class HostOSShares {
 public:
  virtual ~HostOSShares() = default;

  virtual void OnSharedNamesChanged(const std::vector<std::string>& oldNames,
                                    const std::vector<std::string>& newNames) = 0;
  virtual void OnSharesChanged(const ShareAccessList& visibleShares, bool virtualTreeActive) = 0;
};
