// The epoch manager against real files and against the epoch proxy talking
// to an epoch service in the same actor system.
#include "Node/EpochManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

#include "Common/Utils/ScopedAction.h"
#include "Epoch.pb.h"
#include "Node/EpochProxy.h"
#include "TempDir.h"
#include "FileTestSupport.h"
#include "ServiceTestSupport.h"
#include "MissingPrerequisite.h"

namespace {

using namespace service_test;

std::string ReadFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The hub's epoch service as far as the handshake needs it: a fixed
// connection, and for each report the epoch the test says it held before.
// Records every call as "connect <node> <epoch>" or "report <node> <epoch>
// <connection>".
class EpochHub : public ServiceBase<CallableActor<>> {
 public:
  EpochHub(int64_t previous, bool failReports, std::shared_ptr<Inbox<std::string>> calls)
      : ServiceBase(KeyStackUnknown, 100),
        previous_(previous),
        failReports_(failReports),
        calls_(std::move(calls)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const EpochRequestMsg& epoch = request->Envelope().GetExtension(epoch_request);
    auto response = std::make_unique<ResponseMessage>(*request);
    EpochResponseMsg* answer = response->Envelope().MutableExtension(epoch_response);
    answer->set_status(EpochResponseMsg::OK);
    if (epoch.type() == EpochRequestMsg::CONNECT_EPOCH) {
      calls_->Add("connect " + std::to_string(epoch.nodeid()) + " " + std::to_string(epoch.epoch()));
      answer->set_connection(77);
    } else {
      calls_->Add("report " + std::to_string(epoch.nodeid()) + " " + std::to_string(epoch.epoch()) + " " +
                  std::to_string(epoch.connection()));
      if (failReports_) {
        ORVIK_THROW(IoException("hub storage failed"));
      }
      // -1: the epoch just before the reported one, as a consistent hub.
      answer->set_previousepoch(previous_ < 0 ? epoch.epoch() - 1 : static_cast<uint64_t>(previous_));
    }
    Reply(std::move(response), *request);
  }

 private:
  int64_t previous_;
  bool failReports_;
  std::shared_ptr<Inbox<std::string>> calls_;
};

// The epoch file's text for (epoch, acknowledged).
std::string Text(uint64_t epoch, bool acknowledged) {
  return "{\n    \"clientEpoch\": " + std::to_string(epoch) +
         ",\n    \"acknowledged\": " + (acknowledged ? "true" : "false") + "\n}";
}

// What the file holds once (epoch, acknowledged) was written over a file of
// the unacknowledged text's length: an acknowledged text is one byte
// shorter, and the blank after it keeps the file's length.
std::string Stored(uint64_t epoch, bool acknowledged) {
  std::string text = Text(epoch, acknowledged);
  text.resize(Text(epoch, false).size(), ' ');
  return text;
}

ino_t Inode(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class EpochManagerTest : public ServiceFixture {
 protected:
  ActorRef EpochService(int64_t previous = -1, bool failReports = false) {
    ActorRef hub = Create("EpochHub", [=, this] { return new EpochHub(previous, failReports, calls_); });
    return Create("RemoteEpochService",
                  [hub] { return new EpochProxy(hub, nullptr, nullptr, [](const std::string&) {}); });
  }

  EpochManagerParams Params(const ActorRef& service = nullptr) {
    EpochManagerParams params;
    params.rootFolder = dir_.Path().string();
    params.nodeId = 5;
    params.epochService = service;
    params.observer = [this](const std::string& message) {
      observed_.push_back(message);
      if (observerThrows_) {
        ORVIK_THROW(ReportEpochException(message, 0));
      }
    };
    return params;
  }

  std::string EpochFile() const { return dir_.File("epoch.cfg"); }
  void WriteEpochFile(const std::string& text) const { dir_.WriteFile("epoch.cfg", text); }

  TempDir dir_;
  std::shared_ptr<Inbox<std::string>> calls_ = std::make_shared<Inbox<std::string>>();
  std::vector<std::string> observed_;
  bool observerThrows_ = true;
};

TEST_F(EpochManagerTest, AFirstHandshakeStartsFromZeroAndLeavesOneAcknowledged) {
  auto params = Params(EpochService());
  EpochManager manager(params);
  EXPECT_EQ(ReadFile(EpochFile()), "") << "an empty file is created";
  manager.PerformHandshake();
  ASSERT_EQ(calls_->Size(), 2u);
  EXPECT_EQ(calls_->At(0), "connect 5 0");
  EXPECT_EQ(calls_->At(1), "report 5 1 77");
  EXPECT_EQ(manager.GetCurrentEpoch(), 77u);
  EXPECT_EQ(ReadFile(EpochFile()), Stored(1, true));
  EXPECT_TRUE(observed_.empty());
  // The first change request of the run uses the next epoch.
  EXPECT_EQ(manager.GetEpoch(), 2u);
}

TEST_F(EpochManagerTest, AnEpochIsReusedUntilAcknowledged) {
  WriteEpochFile(Text(5, true));
  auto params = Params();
  EpochManager manager(params);
  EXPECT_EQ(manager.GetEpoch(), 6u);
  EXPECT_EQ(ReadFile(EpochFile()), Text(6, false));
  EXPECT_EQ(manager.GetEpoch(), 6u);
  EXPECT_EQ(ReadFile(EpochFile()), Text(6, false));
  manager.AcknowledgeEpoch(6);
  EXPECT_EQ(ReadFile(EpochFile()), Stored(6, true));
  EXPECT_EQ(manager.GetEpoch(), 7u);
}

TEST_F(EpochManagerTest, ALateAcknowledgementNeverMovesTheEpochBack) {
  WriteEpochFile(Text(5, true));
  auto params = Params();
  EpochManager manager(params);
  // Two requests in flight carry one epoch; the first to end acknowledges
  // it and the next request takes the epoch after it.
  ASSERT_EQ(manager.GetEpoch(), 6u);
  ASSERT_EQ(manager.GetEpoch(), 6u);
  manager.AcknowledgeEpoch(6);
  ASSERT_EQ(manager.GetEpoch(), 7u);
  // The second request with 6 ends while 7 is in flight, and again after 7
  // was acknowledged: the file keeps the later epoch each time.
  manager.AcknowledgeEpoch(6);
  EXPECT_EQ(manager.LoadEpoch(), std::make_tuple(uint64_t{7}, false)) << "7 is still open";
  manager.AcknowledgeEpoch(7);
  manager.AcknowledgeEpoch(6);
  EXPECT_EQ(manager.LoadEpoch(), std::make_tuple(uint64_t{7}, true));
  EXPECT_EQ(manager.GetEpoch(), 8u) << "no epoch is sent twice";
}

TEST_F(EpochManagerTest, ABrokenChainIsReportedOnceAndNotAcknowledged) {
  WriteEpochFile(Text(9, true));
  auto params = Params(EpochService(/*previous=*/3));
  EpochManager manager(params);
  EXPECT_THROW(manager.PerformHandshake(), ReportEpochException);
  ASSERT_EQ(observed_.size(), 1u);
  EXPECT_EQ(observed_[0], "Broken epoch chain detected while executing a handshake.");
  EXPECT_EQ(ReadFile(EpochFile()), Text(10, false));

  // An observer that returns lets the handshake go on.
  observerThrows_ = false;
  manager.PerformHandshake();
  EXPECT_EQ(ReadFile(EpochFile()), Stored(11, true));
}

TEST_F(EpochManagerTest, AFailedReportLeavesTheNewEpochUnacknowledged) {
  WriteEpochFile(Text(4, true));
  auto params = Params(EpochService(-1, /*failReports=*/true));
  EpochManager manager(params);
  EXPECT_THROW(manager.PerformHandshake(), IoException);
  EXPECT_EQ(ReadFile(EpochFile()), Text(5, false));
}

// An epoch not acknowledged may never have reached the hub: a change request
// or a report cut off by a lost connection or a stop. The hub then holds the
// epoch before it, and the chain is whole; a hub further behind, or one
// behind an acknowledged epoch, is a broken chain.
struct ChainCase {
  const char* name;
  bool acknowledged;
  int64_t held;
  bool broken;
};

class EpochChainTest : public EpochManagerTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(EpochChainTest, TheHandshakeJudgesTheChainByWhatTheFileSays) {
  const ChainCase& chain = GetParam();
  WriteEpochFile(Text(9, chain.acknowledged));
  auto params = Params(EpochService(chain.held));
  EpochManager manager(params);
  if (chain.broken) {
    EXPECT_THROW(manager.PerformHandshake(), ReportEpochException);
    EXPECT_EQ(observed_.size(), 1u);
    EXPECT_EQ(ReadFile(EpochFile()), Text(10, false));
  } else {
    manager.PerformHandshake();
    EXPECT_TRUE(observed_.empty());
    EXPECT_EQ(ReadFile(EpochFile()), Stored(10, true));
  }
  ASSERT_EQ(calls_->Size(), 2u);
  EXPECT_EQ(calls_->At(0), "connect 5 9");
}

INSTANTIATE_TEST_SUITE_P(Cases, EpochChainTest,
                         ::testing::Values(ChainCase{"UnacknowledgedAndHeld", false, 9, false},
                                           ChainCase{"UnacknowledgedAndNeverSent", false, 8, false},
                                           ChainCase{"UnacknowledgedAndFurtherBehind", false, 7, true},
                                           ChainCase{"UnacknowledgedAndAhead", false, 10, true},
                                           ChainCase{"AcknowledgedAndHeld", true, 9, false},
                                           ChainCase{"AcknowledgedAndOneBehind", true, 8, true}),
                         [](const ::testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

struct LoadCase {
  const char* name;
  std::string text;
  bool corrupt;
  uint64_t epoch;
  bool acknowledged;
};

class EpochLoadTest : public EpochManagerTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(EpochLoadTest, ReadsTheFileOrRefusesIt) {
  const LoadCase& c = GetParam();
  WriteEpochFile(c.text);
  auto params = Params();
  EpochManager manager(params);
  if (c.corrupt) {
    try {
      manager.LoadEpoch();
      FAIL() << "accepted";
    } catch (const MetadataCorruptedException& e) {
      EXPECT_STREQ(GetOriginalExceptionMessage(e), "Could not parse the epoch file.");
    }
    return;
  }
  const auto [epoch, acknowledged] = manager.LoadEpoch();
  EXPECT_EQ(epoch, c.epoch);
  EXPECT_EQ(acknowledged, c.acknowledged);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EpochLoadTest,
    ::testing::Values(LoadCase{"Empty", "", false, 0, true},
                      LoadCase{"PaddedWithBlanks", Text(10, true) + " ", false, 10, true},
                      LoadCase{"OnlyBlanks", " \n\t ", true, 0, false},
                      LoadCase{"NoAcknowledged", "{\"clientEpoch\": 3}", false, 3, false},
                      LoadCase{"NoEpoch", "{\"acknowledged\": true}", false, 0, true},
                      LoadCase{"AcknowledgedOne", "{\"clientEpoch\": 3, \"acknowledged\": 1}", false, 3, false},
                      LoadCase{"LargestEpoch", "{\"clientEpoch\": 18446744073709551615}", false, UINT64_MAX, false},
                      LoadCase{"TextAfterTheObject", Text(3, true) + " x", true, 0, false},
                      LoadCase{"BytesAfterNul", Text(3, true) + std::string(1, '\0') + "junk", false, 3, true},
                      LoadCase{"NegativeEpoch", "{\"clientEpoch\": -3}", true, 0, false},
                      LoadCase{"EpochAsText", "{\"clientEpoch\": \"3\"}", true, 0, false},
                      LoadCase{"NotAnObject", "[3]", true, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EpochManagerTest, TheLastEpochHasNoSuccessor) {
  WriteEpochFile("{\"clientEpoch\": 18446744073709551615, \"acknowledged\": true}");
  auto params = Params();
  EpochManager manager(params);
  EXPECT_THROW(manager.GetEpoch(), InvalidStateException);
  EXPECT_EQ(std::get<0>(manager.LoadEpoch()), UINT64_MAX) << "nothing saved";
}

TEST_F(EpochManagerTest, AFolderThatIsMissingOrNoFolderIsRefused) {
  EpochManagerParams missing = Params();
  missing.rootFolder = dir_.File("nowhere");
  EXPECT_THROW(EpochManager manager(missing), InvalidArgumentException);
  EXPECT_FALSE(boost::filesystem::exists(dir_.File("nowhere")));

  EpochManagerParams file = Params();
  file.rootFolder = dir_.WriteFile("plain", "x");
  try {
    EpochManager manager(file);
    FAIL();
  } catch (const IoException& e) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)).rfind("Could not create file: ", 0), 0u);
  }
}

// A save writes over the old text, padded with blanks to the file's length
// when shorter, after the file grew by blanks when longer; an empty file, or
// one longer than a sector, is replaced whole (a new file), so that no crash
// can leave a text that fails to load.
struct SaveCase {
  const char* name;
  std::string before;
  bool acknowledge;  // AcknowledgeEpoch(6), else GetEpoch
  std::string after;
  bool inPlace;
};

class EpochSaveTest : public EpochManagerTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(EpochSaveTest, WritesInPlaceWhatFitsAndReplacesTheRest) {
  const SaveCase& c = GetParam();
  WriteEpochFile(c.before);
  auto params = Params();
  EpochManager manager(params);
  const ino_t before = Inode(EpochFile());
  if (c.acknowledge) {
    manager.AcknowledgeEpoch(6);
  } else {
    static_cast<void>(manager.GetEpoch());
  }
  EXPECT_EQ(ReadFile(EpochFile()), c.after);
  EXPECT_EQ(Inode(EpochFile()) == before, c.inPlace);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, EpochSaveTest,
    ::testing::Values(SaveCase{"AShorterTextIsPadded", Text(6, false), true, Stored(6, true), true},
                      SaveCase{"ATextOfTheFilesLength", Stored(5, true), false, Text(6, false), true},
                      SaveCase{"ALongerText", Text(5, true), false, Text(6, false), true},
                      SaveCase{"MoreDigits", Stored(9, true), false, Text(10, false), true},
                      SaveCase{"AnEmptyFile", "", false, Text(1, false), false},
                      SaveCase{"AFileLongerThanASector", Text(6, false) + std::string(600, ' '), true, Text(6, true),
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EpochManagerTest, AnUnwritableFileFailsTheSaveAndKeepsTheStoredEpoch) {
  SmallTmpfs tmpfs;
  if (!tmpfs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
  }
  std::ofstream(tmpfs.File("epoch.cfg")) << Text(5, true);
  EpochManagerParams params = Params();
  params.rootFolder = tmpfs.File("");
  EpochManager manager(params);
  ASSERT_EQ(::mount(nullptr, tmpfs.File("").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_THROW(manager.GetEpoch(), IoException);
  EXPECT_EQ(ReadFile(tmpfs.File("epoch.cfg")), Text(5, true));
}

// A growth the system refuses midway (here the process's file size limit,
// as `ulimit -f` sets it) fails the save and leaves a file that still loads
// as before: the file grows by blanks first, never by the new text, which a
// refusal could cut at the old length.
TEST_F(EpochManagerTest, AGrowthRefusedMidwayKeepsAFileThatLoads) {
  WriteEpochFile(Text(9, true));
  EpochManagerParams params = Params();
  EpochManager manager(params);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  struct rlimit limited = unlimited;
  limited.rlim_cur = Text(9, true).size();
  // Past the limit a write fails with EFBIG instead of ending the process.
  const sighandler_t handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  {
    const ScopedAction restored([&] {
      ::setrlimit(RLIMIT_FSIZE, &unlimited);
      ::signal(SIGXFSZ, handler);
    });
    EXPECT_THROW(manager.GetEpoch(), IoException);
  }
  EXPECT_EQ(manager.LoadEpoch(), std::make_tuple(uint64_t{9}, true));
  EXPECT_EQ(manager.GetEpoch(), 10u);
  EXPECT_EQ(ReadFile(EpochFile()), Text(10, false));
}

// The first save into the empty file replaces it, which needs room.
TEST_F(EpochManagerTest, AFullDiskFailsTheFirstSaveAndKeepsTheEmptyFile) {
  SmallTmpfs tmpfs("size=4k");
  if (!tmpfs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
  }
  EpochManagerParams params = Params();
  params.rootFolder = tmpfs.File("");
  EpochManager manager(params);
  std::ofstream(tmpfs.File("filler"), std::ios::binary) << std::string(4096, 'x');
  EXPECT_THROW(manager.GetEpoch(), IoException);
  EXPECT_EQ(ReadFile(tmpfs.File("epoch.cfg")), "");
  EXPECT_EQ(manager.LoadEpoch(), std::make_tuple(uint64_t{0}, true));
}

// Written in place, a save needs no room of its own and no new file: a full
// disk stops neither a shorter text nor a longer one (a new digit, or the
// unpadded file an older client left), an unwritable one refuses it and keeps
// the text.
TEST_F(EpochManagerTest, ASaveInPlaceNeedsNoRoomButAWritableFile) {
  SmallTmpfs tmpfs("size=4k");
  if (!tmpfs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
  }
  std::ofstream(tmpfs.File("epoch.cfg")) << Text(9, true);
  std::ofstream(tmpfs.File("filler"), std::ios::binary) << std::string(4096, 'x');
  EpochManagerParams params = Params();
  params.rootFolder = tmpfs.File("");
  EpochManager manager(params);
  EXPECT_EQ(manager.GetEpoch(), 10u);
  EXPECT_EQ(ReadFile(tmpfs.File("epoch.cfg")), Text(10, false));
  manager.AcknowledgeEpoch(10);
  EXPECT_EQ(ReadFile(tmpfs.File("epoch.cfg")), Stored(10, true));

  ASSERT_TRUE(tmpfs.MakeReadOnly());
  EXPECT_THROW(manager.GetEpoch(), IoException);
  EXPECT_EQ(ReadFile(tmpfs.File("epoch.cfg")), Stored(10, true));
}

}  // namespace
