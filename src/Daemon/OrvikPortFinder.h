// Finding the REST ports of the other daemons of this machine: the ports the
// platform reports for daemon processes, kept when the daemon behind them
// answers its information document with a product major version of 3 or
// more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/Utils/PocoJsonFwd.h"

class HttpClient;

/// Whether a daemon reporting major version `major` is one this build works
/// with.
bool IsCompatibleMajorVersion(uint8_t major);

/// Stateless; everything runs on the caller's thread. Probes only
/// 127.0.0.1, one port after another, each with a new connection and a
/// 10-second time-out.
class OrvikPortFinder {
 public:
  static constexpr uint16_t kLowestPort = 7778;
  static constexpr uint16_t kHighestPort = 19278;
  static constexpr uint8_t kLowestMajorVersion = 3;
  /// The most a probe reads of an answer: the information document of a
  /// daemon takes well under 1 KiB, and any local process may answer on
  /// a port of the range.
  static constexpr std::size_t kMostProbeReplyBytes = 16 * 1024;
  static constexpr int64_t kProbeTimeoutSeconds = 10;

  /// The platform's candidates (ascending), less those that fail the test of
  /// FilterPortsByProductVersion. The platform's failures pass on.
  static std::vector<uint16_t> FindPorts(const std::atomic<bool>& stopping);

  /// The platform's candidates inside 7778..19278, unprobed.
  static std::vector<uint16_t> FindCandidatePorts();

  /// Removes, in place and keeping the order, every port outside
  /// 7778..19278 (without a request) and every port whose daemon reports no
  /// major version, or one below 3 (this build's own is 3). Reads
  /// `stopping` before each port: set,
  /// it logs "Interrupting OrvikPortFinder on stop" (notice, root) and throws
  /// InvalidStateException "Orvik daemon is stopping".
  static void FilterPortsByProductVersion(std::vector<uint16_t>* ports, const std::atomic<bool>& stopping);

  /// The "process"/"version"/"versionMajor" member of the information
  /// document that 127.0.0.1:`port` serves under "app/info"; none when
  /// nobody answers, the answer is not 200, or the document does not have
  /// that shape (a port whose answer is malformed is skipped, never fatal
  /// to the scan: one broken peer must not hide the others).
  static std::optional<uint8_t> QueryMajorVersion(uint16_t port);

  /// The "process"/"version"/"versionMajor" member of an information
  /// document (null: no document); none for any other shape. Never throws.
  static std::optional<uint8_t> MajorVersionOf(const JsonObjectPtr& document);

  /// A client of `address`:`port` with the probe's time-out.
  static std::unique_ptr<HttpClient> MakeHttpClient(const std::string& address, uint16_t port);
};
