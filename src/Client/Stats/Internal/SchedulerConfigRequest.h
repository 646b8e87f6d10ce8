// The reading of the object-store scheduler route's PUT "config" parameters,
// apart from the calls it leads to, so that outside texts can be fed to it
// alone.
#pragma once

#include <exception>
#include <vector>

#include "ObjectStore/ObjectStoreScheduler/CongestionControl.h"
#include "Rest/HttpParameters.h"

namespace Internal {

/// What one PUT "config" asks of the scheduler, in the order it is done: the
/// retry times, each at once; then, when nothing failed, the GET and the PUT
/// records that Applies.
struct SchedulerConfigRequest {
  /// Every "maxRetryTime" met before the walk ended, in its order.
  std::vector<unsigned int> retryTimes;
  ObjectStoreSchedulerConfig get;
  ObjectStoreSchedulerConfig put;
  /// A value that did not convert (boost::bad_lexical_cast), or an addend
  /// or factor the congestion window cannot live with (InvalidArgumentException,
  /// AIMDStrategy's checks): the walk ended at it, and only the retry times
  /// before it are done.
  std::exception_ptr failure;
};

/// Walks the parameters in their order; names compare exactly, unknown ones
/// are skipped, a later value of a name replaces the earlier one. Values
/// convert with Boost's lexical cast, to unsigned int for "maxRetryTime",
/// "getMaxRequests" and "putMaxRequests", to double for the congestion
/// addends and factors, which must then pass AIMDStrategy's checks. Never
/// throws for the parameters' sake.
SchedulerConfigRequest ReadSchedulerConfig(const HttpParameters& parameters);

/// Whether the scheduler would change anything for the record: a maximum,
/// or an addend and a factor together.
bool Applies(const ObjectStoreSchedulerConfig& config);

}  // namespace Internal
