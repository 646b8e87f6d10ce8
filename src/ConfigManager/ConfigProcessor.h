// The daemon's JSON configuration file as the writeable top layer of the
// process's layered configuration, changed under scoped transactions.
//
// Problem: settings that the system changes at run time must survive a
// restart, but a crash must never leave the file half written, and a change
// must not reach the file piecemeal. Solution: the file layer is written only
// when a transaction commits, always as a whole file replaced atomically; an
// aborted transaction reloads the layer from the file.
#pragma once

#include <memory>
#include <string>

#include "Common/Logging/Logger.h"

namespace Poco::Util {
class LayeredConfiguration;
}

/// Joins the layered configuration as a writeable layer of priority -500, so
/// every value set through the layered configuration lands in the file layer
/// and what it holds overrides the caller's dictionary (priority 0) and the
/// built-in defaults. Removing a key of the file layer (through the layered
/// configuration or on the layer) needs a current transaction.
///
/// The file is named after "application.executableBaseName" (else
/// "application.baseName") with the extension "json", in the directory that
/// "configPath" names. Not copied; no lock of its own: callers run one
/// transaction at a time (the daemon does so under its mutex).
class ConfigProcessor : public Logger {
 public:
  /// A scoped configuration change. Leaving its scope in any way commits it
  /// unless it was aborted; a transaction without a processor does nothing.
  /// Neither copied nor moved: the processor keeps its address while it is
  /// current.
  class Transaction {
   public:
    /// Begins on `processor` (may be null). Throws AssertionFailedException
    /// "Another transaction is in progress." when one is current.
    explicit Transaction(ConfigProcessor* processor);
    /// Commits when still active.
    ~Transaction();

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    /// Saves the file layer to the file and ends the transaction; false when
    /// the file could not be written (logged; the layer keeps the changes).
    /// Throws AssertionFailedException "Transaction is not active" after a
    /// commit or abort. Does nothing (true) without a processor.
    bool Commit();
    /// Reverts the file layer to the file and ends the transaction; same
    /// errors as Commit.
    void Abort();

    bool IsActive() const { return active_; }

   private:
    ConfigProcessor* processor_;
    bool active_ = false;
  };

  /// Opens the configuration directory as OwnFiles::OpenFolder does (made
  /// where missing; refused where another user could change it or what it
  /// holds), keeps its descriptor for every read and write of the file, and
  /// registers an empty file layer; does not read the file. Throws
  /// Poco::NotFoundException when "configPath" or both base-name keys are
  /// missing, InitException "Initialization error." (the reason in the log)
  /// when the directory cannot be opened, made or written.
  ConfigProcessor(Poco::Util::LayeredConfiguration& layeredConfig, const std::string& loggerName);
  /// Unregisters the file layer; neither saves nor looks at a transaction.
  ~ConfigProcessor();

  ConfigProcessor(const ConfigProcessor&) = delete;
  ConfigProcessor& operator=(const ConfigProcessor&) = delete;

  /// Fills the file layer from the file, read once through a descriptor
  /// below the directory's. False, with the layer unchanged, when there is
  /// no file, when it is no regular file of this user's alone (a link,
  /// another user's file: never read, and replaced by the next save) or
  /// cannot be read or parsed (logged). A regular
  /// file that cannot be loaded is renamed to "<file>.damaged-<seconds>"
  /// (a "-<n>" suffix when that name is taken) so that no commit overwrites it.
  bool Load();

  /// A transaction on `processor`, which may be null (then inactive).
  static Transaction BeginTransaction(ConfigProcessor* processor) { return Transaction(processor); }

  /// The full path of the configuration file.
  std::string GetConfigFilePath() const;

 private:
  struct Impl;

  void SetConfigPath();
  bool Save();
  void OnBeginTransaction(Transaction* transaction);
  bool OnCommitTransaction(const Transaction* transaction);
  void OnAbortTransaction(const Transaction* transaction);
  void CheckCurrent(const Transaction* transaction) const;

  // Set in the constructor, then read-only; the layer's content changes only
  // on the thread that runs the current transaction.
  std::unique_ptr<Impl> impl_;
  // The active transaction, or null; not owned.
  Transaction* currentTransaction_ = nullptr;
};
