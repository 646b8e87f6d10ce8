// The local REST handler "snapshot": lists, creates and deletes the linked
// kelsum's snapshots and lists, starts and deletes its snapshot schedules.
//
//   GET  "list"             every snapshot record (no credentials)
//   GET  "schedule/list"    workspaceAccessToken; the schedules by label
//   PUT  "create"           name (optional), workspaceAccessToken; the new snapshot
//   PUT  "delete"           id, workspaceAccessToken
//   PUT  "schedule/start"   name, start (optional, local ISO time; default now),
//                           interval ("12h", "1mo", ...), retention, workspaceAccessToken;
//                           the schedule
//   PUT  "schedule/delete"  name, workspaceAccessToken
//
// The handler only reads and checks parameters (all of them before the
// token, so a bad parameter is reported first), calls the entry point and
// writes the result as JSON (keys in ascending order, indent 4). Failures
// are thrown; the REST service answers them (405 for routes and verbs not
// served, 400 with the message for the rest). Nothing is written before the
// call succeeded. One request at a time (HttpHandler); each blocks its REST
// thread until the actors answer.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "KeyStore/SnapshotManager/SnapshotEntryPoint.h"
#include "Rest/HttpHandler.h"

class SnapshotRest : public HttpHandler {
 public:
  explicit SnapshotRest(SnapshotEntryPoint entryPoint);
  ~SnapshotRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  /// The required "retention" as a 32-bit unsigned decimal number:
  /// InvalidArgumentException "Invalid 'retention' format!" when it is none
  /// (a sign included), then the validator's "Invalid 'retention' format"
  /// for 0.
  static uint32_t GetScheduleRetentionChecked(const HttpParameters& parameters);

 private:
  SnapshotEntryPoint entryPoint_;
};

/// "invalid" (0), "valid" (1), "deleting" (2), "deleted" (3), "unknown" for
/// any other state byte.
std::string SnapshotStateToString(uint8_t state);

/// A snapshot id text as a 32-bit unsigned decimal number; anything else (a
/// sign or blank included) throws InvalidArgumentException "Snapshot ID
/// '<text>' is invalid, expected a positive integer".
uint32_t ParseSnapshotId(const std::string& text);
