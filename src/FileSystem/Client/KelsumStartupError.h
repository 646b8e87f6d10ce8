// The start-up error record: why the previous start of a kelsum client did
// not finish. The start-up guard keeps one record as JSON in the kelsum's
// critical start-up marker while the critical part of a start runs; the next
// start reads it back and either raises the record's exception or resets the
// local state by moving the kelsum's local directory aside.
//
// The stored text, byte for byte (pretty-printed, four blanks of indent, no
// line feed after the closing brace):
//   {
//       "error": "<kind>",
//       "details": "<details>"
//   }
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

/// Abstract base of the records. A record has one owner at a time and is
/// used on one thread; it takes no lock.
class KelsumStartupError {
 public:
  /// The name of the marker file in the kelsum's local directory.
  static constexpr const char* kMarkerFileName = ".fs_integrity_marker";

  KelsumStartupError(std::string details, bool keepNodeFiles);
  virtual ~KelsumStartupError() = default;

  KelsumStartupError(const KelsumStartupError&) = delete;
  KelsumStartupError& operator=(const KelsumStartupError&) = delete;

  /// Logs the class's message at error level (when the root logger admits
  /// it) and throws the class's exception inside ExceptionWrapper.
  [[noreturn]] virtual void RaiseException() const = 0;
  /// The record text of this record's kind and details.
  virtual std::string ToJson() = 0;

  std::string& GetDetails() { return details_; }
  const std::string& GetDetails() const { return details_; }
  /// Exchanges `details` with the record's details.
  void SetDetails(std::string& details) { details_.swap(details); }
  /// Whether "node.cfg", "epoch.cfg" and "localSettings.json" are carried
  /// over when the local state is reset.
  bool KeepNodeFiles() const { return keepNodeFiles_; }

  /// The record a text stands for; never throws for bad text: text that is
  /// no JSON document gives a KelsumStartupUnexpectedError holding the whole
  /// text as its details (and one warning).
  static std::unique_ptr<KelsumStartupError> FromJson(const std::string& text);

  /// Moves `kelsumDir` to `archiveDir` (removing an older archive first),
  /// makes a fresh `kelsumDir`, carries the node files over when
  /// KeepNodeFiles() (a node file missing from the archive is skipped with a
  /// warning, the others are still carried over) and drops the archive's
  /// "cache" folder. When a step after the move fails, the fresh directory is
  /// removed and the archive is moved back, so the local state with its
  /// marker stays whole for the next attempt; the failure is then rethrown
  /// (the file library's exception).
  void ArchiveLocalState(const boost::filesystem::path& kelsumDir, const boost::filesystem::path& archiveDir) const;

 protected:
  /// The record text for `kind` and the record's details.
  std::string WriteJson(const std::string& kind) const;

 private:
  std::string details_;
  bool keepNodeFiles_;
};

/// Parses a record text. On success sets `kind` and `details` (a missing or
/// non-string member gives "unexpected error" and "" respectively) and
/// returns true; text that is no single JSON document logs "Unable to parse
/// KelsumStartupError." at warning level and returns false, leaving both.
bool ParseStartupErrorJson(const std::string& text, std::string& kind, std::string& details);

/// A critical start that found its metadata stale: the user has not used the
/// kelsum for longer than the hub keeps changes.
class KelsumStartupStaleMetadata : public KelsumStartupError {
 public:
  static constexpr const char* kKind = "detected stale meta";
  explicit KelsumStartupStaleMetadata(std::string details);
  /// StaleMetadataException, the details as its one additional argument.
  [[noreturn]] void RaiseException() const override;
  std::string ToJson() override;
};

/// A critical start that met a conflict it could not resolve.
class KelsumUnresolvableConflictFailure : public KelsumStartupError {
 public:
  static constexpr const char* kKind = "unresolvable conflict";
  explicit KelsumUnresolvableConflictFailure(std::string details);
  /// UnresolvableConflictException, the details as its one additional
  /// argument.
  [[noreturn]] void RaiseException() const override;
  std::string ToJson() override;
};
