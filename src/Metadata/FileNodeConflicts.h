// Concurrent changes of a file's global metadata record (2, id, 20) (below V4
// see Metadata/V3/FileNodeConflicts.h). In the
// current layout that record is also the file's active layout: element 0 of
// its value is the root pointer of the file's data, element 2 its metadata.
// A conflict on it decides which layout survives; the layout of the losing
// side gets a garbage-collection marker.
//   V4 to V6:  our deletion wins, otherwise their update.
//   V7 on:     a deletion wins (ours first), then a base pointer on their
//              side, then the newer root-pointer version of the same node
//              (their side on a tie or across nodes); the winner keeps the
//              later last-access day of the two. Two block trees that the
//              merger merges (the file store's, where the two sides wrote
//              different blocks since the layout both grew from) are not
//              chosen between: the winner's record gets the merge of the
//              two, which keeps the blocks each side wrote, and the larger
//              of the two sizes; no side's layout is marked for
//              collection, the merge uses both.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "Metadata/KvHelpers/KvTypes.h"

class FileMetadataKvHelperBase;
class NodeKvHelper;
namespace ObjectLayout {
class LayoutKvHelperBase;
struct Pointer;
}  // namespace ObjectLayout

/// The merge of two block trees of one file (ours, theirs) into the root of
/// one; the empty pointer when they cannot be merged. May wait, on the actor
/// that resolves the conflict.
using LayoutMerger = std::function<ObjectLayout::Pointer(const FileId&, const ObjectLayout::Pointer& ours,
                                                         const ObjectLayout::Pointer& theirs)>;

/// Holds no state beyond its helpers, which it does not own; runs on the file
/// store actor.
class FileNodeConflictsBase : public Logger, public ResolutionStrategy {
 public:
  /// Our side and their side of one key.
  using Conflict = std::pair<KeyValueUpdate, KeyValueUpdate>;

  /// Logs as "Conflicts.FileNode".
  explicit FileNodeConflictsBase(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper);
  FileNodeConflictsBase(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper, const std::string& loggerName);
  ~FileNodeConflictsBase() override;

  /// Empty when the first conflict is not on an active-layout record;
  /// otherwise three transactions: their updates outside the conflict, the
  /// garbage-collection markers, the winning update. Several conflicts in
  /// one transaction throw ConflictException.
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& provider) const override;
  /// None: the file store registers the file-metadata helper's filter.
  KeyFilter GetKeyFilter() override;

 protected:
  /// (winner, loser), pointing into `conflict`; may rewrite the winner.
  virtual std::pair<KeyValueUpdate*, KeyValueUpdate*> ChooseWinner(Conflict& conflict) const;
  /// The settling update of a conflict that both sides' layouts are kept
  /// in; none when the conflict is settled by choosing a side.
  virtual std::optional<KeyValueUpdate> MergeSides(Conflict& conflict) const;

  const ObjectLayout::LayoutKvHelperBase& LayoutHelper() const { return *layoutKvHelper_; }

 private:
  Conflict GetActiveLayoutConflict(TransactionConflicts&& conflicts) const;
  void ResolveRootPointerConflict(Conflict&& conflict, TransactionUpdates* winning, TransactionUpdates* gc) const;
  void MarkLosingSideForGc(const FileId& id, const ObjectLayout::Pointer& pointer, TransactionUpdates* gc) const;

  const ObjectLayout::LayoutKvHelperBase* layoutKvHelper_;
};

/// A conflict with a side whose base pointer is of a type this client does
/// not know is refused: ConflictException "Unsupported conflict in the
/// client", the reader's message ("Unknown base pointer type: N") its extra.
class FileNodeConflicts final : public FileNodeConflictsBase {
 public:
  /// Without `merger` every conflict is settled by choosing a side.
  FileNodeConflicts(const ObjectLayout::LayoutKvHelperBase* layoutKvHelper, const NodeKvHelper* nodeKvHelper,
                    LayoutMerger merger = {});
  ~FileNodeConflicts() override;

  /// A side that sets both a root pointer and a base pointer throws
  /// ConflictException.
  static void ValidateConflict(const MetaLayoutInfo& ours, const MetaLayoutInfo& theirs);

 protected:
  std::pair<KeyValueUpdate*, KeyValueUpdate*> ChooseWinner(Conflict& conflict) const override;
  /// Both sides live ordinary files with different block trees.
  std::optional<KeyValueUpdate> MergeSides(Conflict& conflict) const override;

 private:
  /// 0 our side, 1 theirs.
  int ChooseWinningSide(const Conflict& conflict) const;
  int CompareLayoutInfo(const Conflict& conflict) const;
  int CompareRootPointerVersions(const MetaLayoutInfo& ours, const MetaLayoutInfo& theirs) const;
  std::optional<FileMetadata> MergeTieringData(const KeyValueUpdate& winner, const KeyValueUpdate& loser) const;
  void RewriteWinnerMetadata(const FileMetadata& metadata, KeyValueUpdate* winner) const;
  MetaLayoutInfo ParseLayoutInfo(const KeyValueUpdate& update) const;

  const NodeKvHelper* nodeKvHelper_;
  LayoutMerger merger_;
};

/// The strategy of the kelsum version (Unknown: the kelsum context's): below
/// V4, whose records keep another layout, V3::FileNodeConflicts over the
/// file-metadata helper; below V7 FileNodeConflictsBase; then
/// FileNodeConflicts with `merger`.
std::unique_ptr<ResolutionStrategy> CreateFileNodeConflicts(KelsumVersion version,
                                                            const FileMetadataKvHelperBase* fileMetadataKvHelper,
                                                            const ObjectLayout::LayoutKvHelperBase* layoutKvHelper,
                                                            const NodeKvHelper* nodeKvHelper,
                                                            LayoutMerger merger = {});
