/*
 * Drives FileSystemHelper on entries that the path fixture creates, covering its five
 * figure-and-limit pairs, the permissions of a user's shares, the destination of a move and the
 * rule for filenames. The limit tests loop over one table that binds each pair's setters, check
 * and expected texts, so a single loop body covers all five. Figures and limits live in the helper
 * and persist between calls, so a test sets both before it calls a check, and loops that need
 * clean figures build a new helper each time. The move tests share one small tree, and hand the
 * helper a callback that records what it is told to delete.
 */
#include "FileSystem/Client/FileSystemHelper.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/FileSystem/FsUtils.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/Utf8.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

using PathTest::PathFixture;

// Only the top bit is set, so a signed 64-bit reading would be negative. A comparison made in
// signed arithmetic would put this figure below a limit of 1 and let it pass, which the case {1,
// kTop, true} catches.
constexpr uint64_t kTop = uint64_t{1} << 63;

/// One of the five limits: how to set its figure and its limit, which check
/// guards it, and what it reports.
struct Limit {
  // Names the row in failure traces.
  std::string name;
  std::function<void(FileSystemHelper&, uint64_t)> setFigure;
  std::function<void(FileSystemHelper&, uint64_t)> setLimit;
  // Storage and data share one check, as do external size and external count. A row still tests
  // its own limit, because the partner's limit stays at zero in a new helper and a zero limit is
  // never reached.
  std::function<void(const FileSystemHelper&)> check;
  std::string message;
  // Kept apart from the exception's message because the wording can differ: the external rows
  // throw "external files size limit" but log "external file size limit".
  std::string logged;  // the log line's text before the figures
};

// The setters and checks are plain member function pointers; std::function calls them with the
// helper as the first argument. Callers loop straight over the returned temporary, which the
// range-for keeps alive until the loop ends.
std::vector<Limit> Limits() {
  return {
      {"entries", &FileSystemHelper::SetEntries, &FileSystemHelper::SetMaxEntries,
       &FileSystemHelper::EntriesLimitReachedCheck, "The entries limit of the kelsum is reached!",
       "The entries limit of the kelsum is reached! Entries/limit: "},
      {"storage", &FileSystemHelper::SetUsedStorage, &FileSystemHelper::SetMaxStorage,
       &FileSystemHelper::StorageAndDataLimitReachedCheck, "The storage limit of the kelsum is reached!",
       "The storage limit of the kelsum is reached! Storage/limit: "},
      {"data", &FileSystemHelper::SetDataSize, &FileSystemHelper::SetMaxDataSize,
       &FileSystemHelper::StorageAndDataLimitReachedCheck, "The data limit of the kelsum is reached!",
       "The data limit of the kelsum is reached! Data/limit: "},
      {"external size", &FileSystemHelper::SetExternalFilesSize, &FileSystemHelper::SetMaxExternalFilesSize,
       &FileSystemHelper::ExternalFilesLimitReachedCheck, "The external files size limit of the kelsum is reached!",
       "The external file size limit of the kelsum is reached! Size/limit: "},
      {"external count", &FileSystemHelper::SetExternalFilesCount, &FileSystemHelper::SetMaxExternalFilesCount,
       &FileSystemHelper::ExternalFilesLimitReachedCheck, "The external files count limit of the kelsum is reached!",
       "The external file count limit of the kelsum is reached! Count/limit: "},
  };
}

class FileSystemHelperTest : public PathFixture {
 protected:
  // Creates the helper on first use, so tests that build their own for another user never make
  // this one. Later calls return the same object, and figures or limits set earlier in a test
  // still hold.
  FileSystemHelper& Helper() {
    if (!helper_) {
      helper_ = std::make_unique<FileSystemHelper>(Admin(), kelsum_.Manager(), logger_);
    }
    return *helper_;
  }

  // Declared before helper_ so that it is destroyed after the helper it was handed to. Its name is
  // the one the limit test gives to LogCapture.
  Logger logger_{"FileSystemHelperTest"};
  std::unique_ptr<FileSystemHelper> helper_;
};

// A limit counts as reached once the figure equals or passes it: with a limit of 10, 9 passes
// while 10 and 11 are refused. A limit of zero means no limit, so even a figure of 2^63 + 5
// passes.
TEST_F(FileSystemHelperTest, EachLimitIsReachedExactlyAtItsValue) {
  struct Point {
    uint64_t limit;
    uint64_t figure;
    bool refused;
  };
  // Figures and limits of 2^63 and more keep their unsigned order.
  const std::vector<Point> points = {
      {0, 0, false},
      {0, kTop + 5, false},
      {10, 9, false},
      {10, 10, true},
      {10, 11, true},
      {1, kTop, true},
      {kTop, 5, false},
      {kTop, kTop - 1, false},
      {kTop, kTop, true},
      {kTop + 7, kTop + 6, false},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 1, false},
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), true},
  };
  LogCapture log("FileSystemHelperTest");
  for (const Limit& limit : Limits()) {
    for (const Point& point : points) {
      SCOPED_TRACE(limit.name + " " + std::to_string(point.figure) + "/" + std::to_string(point.limit));
      // A new helper for each point keeps the rows apart. The last storage point leaves its limit
      // reached, and the data row uses the same check, which reports storage first, so a reused
      // helper would give the wrong message.
      FileSystemHelper helper(Admin(), kelsum_.Manager(), logger_);
      limit.setLimit(helper, point.limit);
      limit.setFigure(helper, point.figure);
      // Cleared after the setters and right before the check, so the counts below cover what the
      // check itself writes.
      log.Clear();
      if (point.refused) {
        EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { limit.check(helper); }), limit.message);
        // The whole line is compared, for example "Entries/limit: 10/10" at its end.
        // std::to_string prints the unsigned value, so a log line that formatted 2^63 as a
        // negative number would not match.
        EXPECT_EQ(log.Count(3, limit.logged + std::to_string(point.figure) + "/" + std::to_string(point.limit)), 1)
            << log.Joined();
      } else {
        // An exception here would leave the test body and fail the test, so the call needs no
        // assertion of its own.
        limit.check(helper);
        EXPECT_EQ(log.Lines().size(), 0u);
      }
    }
  }
}

TEST_F(FileSystemHelperTest, CreationsStopAtTheEntriesLimitAndResumeWhenAFigureOrLimitDrops) {
  // The actor's order: checks, then the entry, then the counter's news.
  FileSystemHelper& helper = Helper();
  helper.SetMaxEntries(5);
  const EntryKey dir = Dir(Root(), "Many");
  // Starts at one for the directory just made, which leaves room for four files under the limit of
  // five.
  uint64_t entries = 1;
  helper.SetEntries(entries);
  int created = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    try {
      // No storage or data limit is set, so this check passes on each attempt and the refusals
      // come from the entries check alone.
      helper.StorageAndDataLimitReachedCheck();
      helper.EntriesLimitReachedCheck();
    } catch (const NotEnoughDiskSpaceException&) {
      // A refused attempt creates nothing and leaves the figure as it was, so the following
      // attempts are refused too.
      continue;
    }
    File(dir, "file" + std::to_string(attempt));
    ++created;
    // The helper must get the figure with the new file included. Passing the old value would keep
    // it one behind and let a fifth file through.
    helper.SetEntries(++entries);
  }
  // Attempts 0 to 3 see the figures 1, 2, 3 and 4 and pass; attempts 4 to 9 see 5 against a limit
  // of 5 and are refused.
  EXPECT_EQ(entries, 5u);
  EXPECT_EQ(created, 4);
  EXPECT_EQ(kelsum_.Manager().QueryDir(dir.linkId).size(), 4u);

  // A refusal leaves no lasting state, as each check compares the present figure with the present
  // limit: 4/5 passes, 5/5 throws, 5/6 passes, and 5/0 passes because zero switches the limit off.
  helper.SetEntries(4);  // an entry went
  helper.EntriesLimitReachedCheck();
  helper.SetEntries(5);
  EXPECT_THROW(helper.EntriesLimitReachedCheck(), NotEnoughDiskSpaceException);
  helper.SetMaxEntries(6);
  helper.EntriesLimitReachedCheck();
  helper.SetMaxEntries(0);
  helper.EntriesLimitReachedCheck();
}

TEST_F(FileSystemHelperTest, ChangesOfOneUnitEachStopExactlyAtEveryLimit) {
  // Each change checks first and then moves its figure by one, as the news
  // of the counter would; near 2^63 as well as near zero.
  for (const Limit& limit : Limits()) {
    for (const uint64_t value : {uint64_t{7}, kTop + 7}) {
      SCOPED_TRACE(limit.name + " " + std::to_string(value));
      FileSystemHelper helper(Admin(), kelsum_.Manager(), logger_);
      limit.setLimit(helper, value);
      // Starting seven below the limit puts the figure at 0 in the first run and at exactly 2^63
      // in the second, so both ends of the range are stepped through one by one.
      uint64_t figure = value - 7;
      limit.setFigure(helper, figure);
      int refused = 0;
      for (int attempt = 0; attempt < 12; ++attempt) {
        try {
          limit.check(helper);
        } catch (const NotEnoughDiskSpaceException&) {
          ++refused;
          continue;
        }
        limit.setFigure(helper, ++figure);
      }
      // Of the twelve attempts seven pass and bring the figure from value - 7 to value; the
      // remaining five find it at the limit and leave it there.
      EXPECT_EQ(figure, value);
      EXPECT_EQ(refused, 5);
    }
  }
}

TEST_F(FileSystemHelperTest, TheFirstLimitOfEachPairIsReportedWhenBothAreReached) {
  FileSystemHelper& helper = Helper();
  // All five pairs stand at 3/3, so both conditions of each shared check hold at once and only
  // their order decides which message is thrown.
  for (const Limit& limit : Limits()) {
    limit.setLimit(helper, 3);
    limit.setFigure(helper, 3);
  }
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { helper.StorageAndDataLimitReachedCheck(); }),
            "The storage limit of the kelsum is reached!");
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { helper.ExternalFilesLimitReachedCheck(); }),
            "The external files size limit of the kelsum is reached!");
  // At 2/3 the first limit of each pair is no longer reached, while the second is still at 3/3 and
  // must now be the one reported.
  helper.SetUsedStorage(2);
  helper.SetExternalFilesSize(2);
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { helper.StorageAndDataLimitReachedCheck(); }),
            "The data limit of the kelsum is reached!");
  EXPECT_EQ(MessageOf<NotEnoughDiskSpaceException>([&] { helper.ExternalFilesLimitReachedCheck(); }),
            "The external files count limit of the kelsum is reached!");
}

TEST_F(FileSystemHelperTest, PermissionsOfTheUsersSharesDecideEachRequest) {
  const EntryKey full = Dir(Root(), "Full");
  const EntryKey read = Dir(Root(), "Read");
  const EntryKey write = Dir(Root(), "Write");
  const EntryKey none = Dir(Root(), "None");
  File(read, "book");
  File(write, "drop");
  Link(read, "shortcut", "Full");
  // The share holding 0 grants the requests for 1, for 2 and for both, although it lists neither.
  // The last share has an empty set, so it is in the user's tree but grants nothing.
  PathManager& paths = User({ShareOf(full, "Full", Permissions{0}), ShareOf(read, "Read", Permissions{1}),
                             ShareOf(write, "Write", Permissions{2}), ShareOf(none, "None", Permissions{})});
  FileSystemHelper helper(paths, UserMetadata(), logger_);

  const Permissions r{1};
  const Permissions w{2};
  const Permissions rw{1, 2};
  struct Case {
    std::string path;
    Permissions requested;
    bool allowed;
  };
  // A request passes only if all of its permissions are granted: the share with 1 refuses {1, 2}
  // for want of 2. An empty request passes even where nothing is granted. Files take the
  // permissions of the share above them, and the lower-case paths find shares named with a
  // capital.
  const std::vector<Case> cases = {
      {"full", r, true},       {"full", w, true},       {"full", rw, true},        {"read", r, true},
      {"read", w, false},      {"read", rw, false},     {"read", {}, true},        {"write", w, true},
      {"write", r, false},     {"none", {}, true},      {"none", r, false},        {"read/book", r, true},
      {"read/book", w, false}, {"write/drop", w, true}, {"write/drop", rw, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.requested.ToString());
    if (c.allowed) {
      helper.CheckPathPermissions(c.path, c.requested);
    } else {
      EXPECT_EQ(MessageOf<AuthorizationException>([&] { helper.CheckPathPermissions(c.path, c.requested); }),
                "Authorization exception.");
    }
  }
  // A missing entry raises a different exception from a refusal, even though the share would have
  // granted the request.
  EXPECT_EQ(MessageOf<InvalidPathException>([&] { helper.CheckPathPermissions("read/missing", r); }),
            "The path is invalid.");

  EXPECT_TRUE(helper.IsFileAt("read/book"));
  EXPECT_FALSE(helper.IsDirAt("read/book"));
  EXPECT_TRUE(helper.IsDirAt("read"));
  // A missing entry simply answers false, whereas an entry in a share without permission 1 throws,
  // as the next line shows. Callers have to expect both.
  EXPECT_FALSE(helper.IsFileAt("read/missing"));
  EXPECT_EQ(MessageOf<AuthorizationException>([&] { helper.IsFileAt("write/drop"); }), "Authorization exception.");
  // Returns the target text as it was stored, capital letter included, rather than the entry it
  // leads to.
  EXPECT_EQ(helper.ReadLinkChecked("read/shortcut").generic_string(), "Full");
}

// A tree for moves: A/B/C, files f and g, a link, a data-less directory D.
class MoveDestinationTest : public FileSystemHelperTest {
 protected:
  // A, B, C and D are created in capitals while the cases name them in lower case, so those
  // lookups succeed only if names match without regard to case.
  void SetUp() override {
    a_ = Dir(Root(), "A");
    b_ = Dir(a_, "B");
    Dir(b_, "C");
    d_ = Dir(Root(), "D");
    File(Root(), "f");
    File(Root(), "g");
    Link(Root(), "link", "A");
  }
  // Throws InvalidPathException when there is no entry at the path, which the move test uses to
  // find out whether a destination exists.
  FsEntry At(const std::string& path) { return Admin().GetEntry(path, 0); }

  EntryKey a_, b_, d_;
};

TEST_F(MoveDestinationTest, TakenDestinationsGiveWayOnlyWhenReplacingIsAskedAndTheKindsFit) {
  // Nothing stands for a nil file ID in the returned entry and no deletion, Replaced for the
  // target's entry returned and handed to the callback once. The other three are exceptions.
  enum class Outcome { Nothing, Replaced, FileExists, DirExists, Invalid };
  struct Case {
    std::string source;
    std::string destination;
    bool replace;
    Outcome outcome;
  };
  // Without replacing, the exception names the kind of what is in the way, whatever the source is.
  // With replacing, the kinds must agree, and a link counts as a file here. For "f" to "F" the
  // lookup finds the source itself, which must neither block the move nor be handed over for
  // deletion.
  const std::vector<Case> cases = {
      {"a", "a/b/a", true, Outcome::Invalid},  // below itself
      {"a", "a/a", false, Outcome::Invalid},   // into itself
      {"a/b", "a/b/c/b", true, Outcome::Invalid},
      {"a", "d/a", false, Outcome::Nothing},  // nothing there
      {"f", "F", false, Outcome::Nothing},    // its own name in other letters
      {"f", "g", false, Outcome::FileExists},
      {"f", "g", true, Outcome::Replaced},
      {"d", "f", true, Outcome::FileExists},  // a directory never replaces a file
      {"f", "d", true, Outcome::DirExists},   // nor a file a directory
      {"f", "d", false, Outcome::DirExists},
      {"a/b", "d", false, Outcome::DirExists},
      {"a/b", "d", true, Outcome::Replaced},
      {"f", "link", false, Outcome::FileExists},  // a link stays unless replacing
      {"a/b", "link", false, Outcome::FileExists},
      {"f", "link", true, Outcome::Replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination + (c.replace ? " replacing" : ""));
    const FsEntry source = At(c.source);
    // The parent has to exist even where the destination doesn't, or At throws before the call
    // under test.
    const FsEntry parent = At(FsUtils::NormalizePath(c.destination).parent_path().generic_string());
    std::vector<FileId> deleted;
    // Records the ID and removes nothing, so the tree stays as SetUp made it for the following
    // cases. The path is compared in lower case, which accepts the caller's spelling as well as
    // the stored one.
    auto deleteEntry = [&](const FsEntry& entry, const FileSystemHelper::Path& path) {
      EXPECT_EQ(Utf8ToLower(path.generic_string()), Utf8ToLower(c.destination));
      deleted.push_back(entry.fileId);
    };
    // Asked before the call under test: afterwards, an entry lost by a refused move would look as
    // if it had never been there.
    const bool existed = [&] {
      try {
        At(c.destination);
        return true;
      } catch (const InvalidPathException&) {
        return false;
      }
    }();
    switch (c.outcome) {
      case Outcome::Nothing:
        EXPECT_TRUE(
            Helper().PrepareDestination(source, parent, c.destination, c.replace, deleteEntry).fileId.IsNil());
        EXPECT_TRUE(deleted.empty());
        break;
      case Outcome::Replaced: {
        // The same ID must come back in the returned entry and be the single one in the list, so a
        // target deleted twice or a wrong entry deleted fails.
        const FileId target = At(c.destination).fileId;
        EXPECT_EQ(Helper().PrepareDestination(source, parent, c.destination, c.replace, deleteEntry).fileId, target);
        EXPECT_EQ(deleted, std::vector<FileId>{target});
        break;
      }
      case Outcome::FileExists:
        EXPECT_EQ(MessageOf<FileExistsException>(
                      [&] { Helper().PrepareDestination(source, parent, c.destination, c.replace, deleteEntry); }),
                  "There is a file already present.");
        break;
      case Outcome::DirExists:
        EXPECT_EQ(MessageOf<DirExistsException>(
                      [&] { Helper().PrepareDestination(source, parent, c.destination, c.replace, deleteEntry); }),
                  "There is a directory already present.");
        break;
      case Outcome::Invalid:
        EXPECT_EQ(MessageOf<InvalidPathException>(
                      [&] { Helper().PrepareDestination(source, parent, c.destination, c.replace, deleteEntry); }),
                  "The path is invalid.");
        break;
    }
    // A move that is refused or finds nothing in its way must not have called the callback. Where
    // an entry existed, At throws if it has gone.
    if (c.outcome != Outcome::Replaced) {
      EXPECT_TRUE(deleted.empty());
      if (existed) {
        At(c.destination);  // still there
      }
    }
  }
}

TEST_F(MoveDestinationTest, AMoveIntoItselfIsRefusedThroughTheVirtualTreeToo) {
  Dir(b_, "Inner");
  // Only B is shared, so its parent A appears in this user's tree as a virtual directory, which
  // the assertion below confirms before the moves rely on it.
  PathManager& paths = User({ShareOf(b_, "B")});
  FileSystemHelper helper(paths, UserMetadata(), logger_);
  const FsEntry share = paths.GetEntry("a/b", 0);
  ASSERT_TRUE(paths.IsVirtualDir(FileId(a_.linkId)));
  // Going up from the new parent a/b/inner leads to a/b, which is the source, so the move is
  // refused. No callback is given, since neither move in this test has anything to delete.
  EXPECT_EQ(MessageOf<InvalidPathException>([&] {
              helper.PrepareDestination(share, paths.GetEntry("a/b/inner", 0), "a/b/inner/b", false, nullptr);
            }),
            "The path is invalid.");
  // Up through the virtual directories to the root, without meeting it.
  EXPECT_TRUE(helper
                  .PrepareDestination(paths.GetEntry("a/b/inner", 0), paths.GetEntry("a/b/c", 0), "a/b/c/inner",
                                      false, nullptr)
                  .fileId.IsNil());
}

TEST_F(FileSystemHelperTest, NamesBreakingTheStricterHostsRulesAreRefusedOnlyWithTheRuleOn) {
  struct Case {
    std::string path;
    bool compatible;
  };
  // Only the last component counts; an empty name passes.
  const std::vector<Case> cases = {
      {"a/plain.txt", true},   {"a:b/plain", true},   {"", true},
      {"dir/ends.", false},    {"dir/ends ", false},  {"dir/a:b", false},
      {"dir/a*b", false},      {"dir/a?b", false},    {"dir/a<b>", false},
      {"dir/a|b", false},      {"dir/a\"b", false},   {"dir/con", false},
      {"dir/LPT1.txt", false}, {"dir/console", true}, {"dir/a\x01b", false},
  };
  FileSystemHelper& helper = Helper();
  for (const bool forbid : {false, true}) {
    // Switched on the same helper, so the setting has to take effect from the next check on. With
    // the rule off, all the names pass, including the incompatible ones.
    helper.SetForbidSpecialCharacters(forbid);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (forbid ? " forbidden" : " allowed"));
      if (forbid && !c.compatible) {
        EXPECT_EQ(MessageOf<InvalidPathException>([&] { helper.CheckCompatibleFilename(c.path); }),
                  "The path is invalid.");
      } else {
        helper.CheckCompatibleFilename(c.path);
      }
    }
  }
}

TEST_F(FileSystemHelperTest, TheRecordsCopyEveryFigureAndLimitAndAllOnesIsNeverReached) {
  FileSystemHelper& helper = Helper();
  // Taken before any setter runs, so this also fixes the starting values: all figures and limits
  // are zero, and a new helper therefore limits nothing.
  const FsSize zero = helper.GetSize();
  const FsLimits none = helper.GetLimits();
  for (const uint64_t value :
       {zero.entries, zero.data, zero.storage, zero.externalFilesSize, zero.externalFilesCount, none.maxEntries,
        none.maxSize, none.maxStorage, none.maxExternalFilesSize, none.maxExternalFilesCount, none.reserved}) {
    EXPECT_EQ(value, 0u);
  }
  // Each figure and limit a value of its own, so that a swapped field shows.
  for (const Limit& limit : Limits()) {
    limit.setLimit(helper, std::numeric_limits<uint64_t>::max());
  }
  helper.SetEntries(kTop + 1);
  helper.SetDataSize(kTop + 2);
  helper.SetUsedStorage(kTop + 3);
  helper.SetExternalFilesSize(kTop + 4);
  // One below the limit of all ones, the closest a figure can come without reaching it.
  helper.SetExternalFilesCount(std::numeric_limits<uint64_t>::max() - 1);
  // Replaces the all-ones value the loop gave this limit, so that the entries limit differs from
  // the others. The entries figure of 2^63 + 1 is still below it.
  helper.SetMaxEntries(std::numeric_limits<uint64_t>::max() - 5);
  const FsSize size = helper.GetSize();
  EXPECT_EQ(size.entries, kTop + 1);
  EXPECT_EQ(size.data, kTop + 2);
  EXPECT_EQ(size.storage, kTop + 3);
  EXPECT_EQ(size.externalFilesSize, kTop + 4);
  EXPECT_EQ(size.externalFilesCount, std::numeric_limits<uint64_t>::max() - 1);
  const FsLimits limits = helper.GetLimits();
  EXPECT_EQ(limits.maxEntries, std::numeric_limits<uint64_t>::max() - 5);
  EXPECT_EQ(limits.maxSize, std::numeric_limits<uint64_t>::max());
  // None of the setters called above touches this field, so it keeps its zero.
  EXPECT_EQ(limits.reserved, 0u);
  // "Unlimited" written as all ones: no figure below it reaches it.
  helper.EntriesLimitReachedCheck();
  helper.StorageAndDataLimitReachedCheck();
  helper.ExternalFilesLimitReachedCheck();
}

}  // namespace
