// What one rendezvous registration holds: the registered node and the data
// of the kelsum it serves. Plain values.
#pragma once

#include <map>
#include <string>

#include "Common/Kelsum/NodeInfo.h"

namespace Rendezvous {

/// The kelsum part of a registration: the text the registrant files with its
/// single-sign-on parameters, and those parameters. In the namespace because
/// the kelsum client's status record has the same name.
struct KelsumInfo {
  std::string ssoProvider;
  std::map<std::string, std::string> ssoParams;
};

}  // namespace Rendezvous

/// A NodeInfo followed by a KelsumInfo. An all-zero nodeUuid (the default)
/// means "no registration" wherever a registration is passed.
struct RegistrationInfo : NodeInfo, Rendezvous::KelsumInfo {};

/// Whether `info` stands for no registration (its UUID is all zero).
inline bool IsEmptyRegistration(const NodeInfo& info) { return info.nodeUuid.is_nil(); }
