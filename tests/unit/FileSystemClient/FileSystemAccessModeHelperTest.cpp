// Access-mode switching: which operations a change runs and in which order,
// what it logs, and that it ends in a real termination request (whose
// signal this suite ignores, so that the request can be observed).
#include "FileSystem/Client/ReadOnly/FileSystemAccessModeHelper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "LogCapture.h"
#include "Platform/Termination.h"
#include "ThrownBy.h"

namespace {

constexpr char kLoggerName[] = "FileSystemAccessModeHelperTest";

class FileSystemAccessModeHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &saved_), 0);
    // An empty reason marks "nothing requested" for this test.
    ResetTermination();
    RequestTermination("");
    ResetTermination();
  }
  void TearDown() override {
    ResetTermination();
    ::sigaction(SIGTERM, &saved_, nullptr);
  }

  FileSystemAccessModeHelper::Interface Recording() {
    FileSystemAccessModeHelper::Interface interface;
    interface.enableBackendWrites = [this] { calls_.push_back("enable"); };
    interface.disableBackendWrites = [this] { calls_.push_back("disable"); };
    interface.synchronizeMetadata = [this] { calls_.push_back("synchronize"); };
    interface.logger = &logger_;
    return interface;
  }

  struct sigaction saved_ {};
  Logger logger_{kLoggerName};
  std::vector<std::string> calls_;
};

TEST_F(FileSystemAccessModeHelperTest, TheEffectiveModeFollowsTheStoredOne) {
  const std::vector<std::pair<FileSystemAccessMode, FileSystemAccessMode>> cases = {
      {FileSystemAccessMode::ReadWrite, FileSystemAccessMode::ReadWrite},
      {FileSystemAccessMode::ForceReadWrite, FileSystemAccessMode::ReadWrite},
      {FileSystemAccessMode::ReadOnly, FileSystemAccessMode::ReadOnly},
      {FileSystemAccessMode::ForceReadOnly, FileSystemAccessMode::ReadOnly},
  };
  for (const auto& [stored, effective] : cases) {
    EXPECT_EQ(FileSystemAccessModeHelper(stored, Recording()).GetFileSystemAccessMode(), effective);
  }
  const FileSystemAccessModeHelper unknown(static_cast<FileSystemAccessMode>(4), Recording());
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { unknown.GetFileSystemAccessMode(); }),
            "Unknown FileSystemAccessMode");
}

TEST_F(FileSystemAccessModeHelperTest, EveryOperationAndTheLoggerMustBeSupplied) {
  for (int missing = 0; missing < 4; ++missing) {
    FileSystemAccessModeHelper::Interface interface = Recording();
    if (missing == 0) {
      interface.enableBackendWrites = nullptr;
    } else if (missing == 1) {
      interface.disableBackendWrites = nullptr;
    } else if (missing == 2) {
      interface.synchronizeMetadata = nullptr;
    } else {
      interface.logger = nullptr;
    }
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>(
                  [&] { FileSystemAccessModeHelper(FileSystemAccessMode::ReadWrite, interface); }),
              "The current state is not valid for this operation.")
        << missing;
  }
}

TEST_F(FileSystemAccessModeHelperTest, ForceModesOnlyLogTheIgnoredChange) {
  LogCapture log(kLoggerName);
  FileSystemAccessModeHelper(FileSystemAccessMode::ForceReadOnly, Recording())
      .ChangeAccessMode(FileSystemAccessMode::ReadWrite);
  FileSystemAccessModeHelper(FileSystemAccessMode::ForceReadWrite, Recording())
      .ChangeAccessMode(FileSystemAccessMode::ReadOnly);
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::pair<int, std::string>>{
          {Poco::Message::PRIO_INFORMATION, "Ignoring access mode change to ReadWrite (ForceReadOnly mode)"},
          {Poco::Message::PRIO_INFORMATION, "Ignoring access mode change to ReadOnly (ForceReadWrite mode)"}}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(GetTerminationReason(), "");
}

TEST_F(FileSystemAccessModeHelperTest, TheSameModeChangesNothing) {
  LogCapture log(kLoggerName);
  FileSystemAccessModeHelper(FileSystemAccessMode::ReadWrite, Recording())
      .ChangeAccessMode(FileSystemAccessMode::ReadWrite);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(GetTerminationReason(), "");
}

TEST_F(FileSystemAccessModeHelperTest, ReadOnlyDisablesThenSynchronizesThenTerminatesOnce) {
  LogCapture log(kLoggerName);
  LogCapture root("");
  FileSystemAccessModeHelper helper(FileSystemAccessMode::ReadWrite, Recording());
  helper.ChangeAccessMode(FileSystemAccessMode::ReadOnly);
  EXPECT_EQ(calls_, (std::vector<std::string>{"disable", "synchronize"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::pair<int, std::string>>{
                             {Poco::Message::PRIO_INFORMATION, "Request for FileSystemAccessMode change: ReadOnly"},
                             {Poco::Message::PRIO_INFORMATION, "Disabled backend writes; metadata synchronized"}}));
  EXPECT_EQ(GetTerminationReason(), "FileSystemAccessMode change: ReadOnly");
  EXPECT_EQ(helper.GetFileSystemAccessMode(), FileSystemAccessMode::ReadWrite) << "until the next process";

  helper.ChangeAccessMode(FileSystemAccessMode::ReadOnly);
  EXPECT_EQ(root.Count("Terminating on FileSystemAccessMode change: ReadOnly"), 1);
}

TEST_F(FileSystemAccessModeHelperTest, ReadWriteOnlyEnables) {
  LogCapture log(kLoggerName);
  FileSystemAccessModeHelper(FileSystemAccessMode::ReadOnly, Recording())
      .ChangeAccessMode(FileSystemAccessMode::ReadWrite);
  EXPECT_EQ(calls_, std::vector<std::string>{"enable"});
  EXPECT_EQ(log.Count(Poco::Message::PRIO_INFORMATION, "Enabled backend writes"), 1);
  EXPECT_EQ(GetTerminationReason(), "FileSystemAccessMode change: ReadWrite");
}

TEST_F(FileSystemAccessModeHelperTest, AFailingOperationRequestsNoTermination) {
  FileSystemAccessModeHelper::Interface interface = Recording();
  interface.disableBackendWrites = [] { ORVIK_THROW(CacheStoppedException("Cache stopping.")); };
  FileSystemAccessModeHelper helper(FileSystemAccessMode::ReadWrite, interface);
  EXPECT_EQ(MessageOf<CacheStoppedException>([&] { helper.ChangeAccessMode(FileSystemAccessMode::ReadOnly); }),
            "Cache stopping.");
  EXPECT_TRUE(calls_.empty()) << "no synchronization after a failed disable";
  EXPECT_EQ(GetTerminationReason(), "");
}

TEST_F(FileSystemAccessModeHelperTest, OnlyThePlainModesAreApplied) {
  FileSystemAccessModeHelper helper(FileSystemAccessMode::ReadWrite, Recording());
  helper.ApplyAccessMode(FileSystemAccessMode::ForceReadOnly);
  helper.ApplyAccessMode(FileSystemAccessMode::ForceReadWrite);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
