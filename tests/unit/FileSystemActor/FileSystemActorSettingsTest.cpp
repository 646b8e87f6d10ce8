// The settings of the file-system actor: taken at start from the client's
// real configuration manager (or from the list the actor was built with),
// taken again when the manager pushes a change, and reported back through
// the manager; and, as tables, where each mount setting lands and what the
// two reports say in every mount state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/Client/FileSystemLimitSettings.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/Internal/MountSettings.h"
#include "FileSystem/Client/Helpers/MountOptions.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;
using Config::Setting;
using Config::SettingList;

// Block size given to both the chain and the actor. It is 64 bits wide, so the shift in Start
// gives 16384 * 2^31 = 2^45 bytes without overflowing.
constexpr uint64_t kBlock = 16384;
constexpr std::chrono::seconds kStopWait{60};
// Two parts joined by a dot, because the default mount points use them differently:
// "/media/kelsum" takes only the first part, "/media/workspace/kelsum" takes both in reverse
// order.
constexpr char kKelsumName[] = "kelsum.workspace";

// The tables below hold short names, while the manager, the actor and the reports use the prefixed
// ones. A name that already has the prefix must not go through here.
std::string Full(const std::string& name) { return "FileSystem." + name; }

/// A client's chain whose configuration manager knows the file-system
/// actor's settings, as the kelsum client's does, and the actor on it.
class FileSystemActorSettingsTest : public ::testing::Test {
 protected:
  // The block size is set here, before SetUp builds the chain. The members, peers_ among them, are
  // already constructed when this body runs.
  FileSystemActorSettingsTest() { chain_test::SetUpChainProcess(kBlock); }

  // Builds everything except the actor, so that a test can put values into the manager before
  // Start. If the assertion fails, gtest skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(peers_.Ready()) << "The S3 server did not start: run ./dev deps";
    ChainOptions options;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<FileStoreChain>(peers_, options);
    // Both groups are registered before any test sets a value or starts the actor, so the settings
    // a test leaves out have a definition to take their default from. The loop goes over pointers,
    // which avoids copying the lists.
    for (const Config::SettingDefinitionList* group :
         {&Config::GetFileSystemActorSettings(), &Config::GetFileSystemLimitSettings()}) {
      CallExternal(0, Manager(), &ConfigManagerBase::RegisterDefinitions, *group);
    }
  }

  // The actor works with the other actors of chain_, so it is stopped here, while the fixture's
  // members still exist. The null check covers a SetUp that failed and a test that never called
  // Start.
  void TearDown() override {
    if (actor_ != nullptr) {
      chain_->System().StopActor(actor_, kStopWait);
    }
  }

  // Valid only after SetUp has built the chain, since chain_ is null before that.
  ActorRef Manager() const { return chain_->ConfigManager(); }

  /// Hosted as "FileSystem"; its start has ended once this returns.
  void Start(const SettingList& settings = {}) {
    // The metadata store fills two roles here, store and synchronizer, so both fields refer to the
    // same actor.
    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    FileSystemParams params;
    params.name = kKelsumName;
    params.blockSize = static_cast<uint32_t>(kBlock);
    params.fileSizeLimit = kBlock << 31;
    params.nodeNumber = 1;
    // The factory captures by value, so it holds its own copies of the context, the parameters and
    // the list behind the settings reference, and does not depend on this frame. With an empty
    // list the actor takes its settings from the manager; with a filled one it applies that list
    // and does not follow the manager.
    actor_ = chain_->System().CreateActorOf(chain_->System().GetDispatcher(), "FileSystem",
                                            [=] { return new FileSystemActor(context, params, {}, settings); });
    // The answer is dropped on purpose. Waiting for it is what holds Start back until the actor
    // has finished starting, so that a later SetLocal meets a running actor.
    MountOptions();
  }

  ::MountOptions MountOptions() { return CallExternal(0, actor_, &FileSystemControl::GetMountOptions); }
  // Before Start this prepares what the actor will find; after Start it makes the manager push the
  // change. The tests ask for the mount options right after it without any wait, so they rely on
  // the push being handled before that question.
  void SetLocal(const SettingList& settings) {
    CallExternal(0, Manager(), &ConfigManagerBase::SetLocalConfig, settings);
  }

  // Members are destroyed in reverse order, so the chain goes first, then the peers it was built
  // on, then the directory it keeps its data in. Keep this order when adding members.
  TempDir dir_;
  ChainPeers peers_;
  std::unique_ptr<FileStoreChain> chain_;
  // Null until Start, which TearDown uses to tell whether there is an actor to stop.
  ActorRef actor_;
};

// SetLocal comes before Start, so these values can only arrive through the actor's own reading of
// the manager at start, not through a push.
TEST_F(FileSystemActorSettingsTest, AtStartTheActorTakesItsSectionsFromTheConfigurationManager) {
  SetLocal({Setting(Full("IoTimeout"), uint32_t{30}), Setting(Full("DefaultMountPointScheme"), "GenericVolume"),
            Setting(Full("MountType"), "fuse"), Setting(Full("MountPointLinux"), "/mnt/kelsum/"),
            Setting(Full("FuseAllowOtherLinux"), uint32_t{1})});
  Start();
  // Inside the fixture the plain name MountOptions is the method, so the type needs the leading
  // colons.
  const ::MountOptions options = MountOptions();
  // The values set, and the definitions' defaults for the others.
  EXPECT_EQ(options.ioTimeoutMs, 30000u);
  // Names become numbers on the way: "GenericVolume" is 1 and "fuse" is 0. The timeout above goes
  // from 30 seconds to 30000 milliseconds.
  EXPECT_EQ(options.defaultMountPointScheme, 1u);
  EXPECT_EQ(options.mountType, 0u);
  // The trailing slash is kept as it was set; it is ignored only when two mount points are
  // compared.
  EXPECT_EQ(options.mountPoint, "/mnt/kelsum/");
  EXPECT_TRUE(options.fuseAllowOther);
  EXPECT_TRUE(options.windowsPermissions);
  EXPECT_TRUE(options.fileLocking);
  EXPECT_EQ(options.driveLabel, "Orvik");
  EXPECT_EQ(options.rootPoint, "");
  EXPECT_FALSE(options.driverDebugLogs);
  EXPECT_EQ(options.readAhead, 1048576u);
  EXPECT_EQ(options.accessMode, 0u);
}

TEST_F(FileSystemActorSettingsTest, AChangeTheManagerPushesTakesEffectAndTheManagerReportsTheActorsSettings) {
  Start();
  // The default before the change, 150 seconds. Without this check the test could not tell a
  // pushed value from one that had been there from the start.
  EXPECT_EQ(MountOptions().ioTimeoutMs, 150000u);
  EXPECT_EQ(MountOptions().mountType, 1u);
  SetLocal({Setting(Full("IoTimeout"), uint32_t{45}), Setting(Full("RootPoint"), "/projects"),
            Setting(Full("DefaultMountPointScheme"), "GenericVolume")});
  const ::MountOptions options = MountOptions();
  EXPECT_EQ(options.ioTimeoutMs, 45000u);
  EXPECT_EQ(options.rootPoint, "/projects");
  EXPECT_EQ(options.defaultMountPointScheme, 1u);

  // Nothing is mounted: the mount settings have no value in force; the
  // mount point's default follows the configured scheme and the kelsum.
  const Config::EffectiveConfigMap effective = CallExternal(0, Manager(), &ConfigManagerBase::GetEffectiveConfig);
  // The actor reports all twelve mount settings even with nothing mounted, the other platforms'
  // mount points included. Each has an entry, but the entry carries no value in force.
  for (const char* name : {"IoTimeout", "WindowsPermissions", "FileLocking", "ReadAhead", "MountPointWindowsLabel",
                           "DefaultMountPointScheme", "MountType", "RootPoint", "MountPointLinux",
                           "MountPointWindows", "MountPointOSX", "FuseAllowOtherLinux"}) {
    SCOPED_TRACE(name);
    const auto found = effective.find(Full(name));
    ASSERT_NE(found, effective.end());
    EXPECT_FALSE(found->second.effective.has_value());
  }
  // Scheme "GenericVolume" was pushed above, and "kelsum.workspace" contributes its first part,
  // giving "/media/kelsum". The default is thus computed from the current configuration rather
  // than fixed in the definition.
  EXPECT_EQ(effective.at(Full("MountPointLinux")).evalDefault, std::optional<std::string>("/media/kelsum"));
  EXPECT_EQ(effective.at(Full("FuseAllowOtherLinux")).evalDefault, std::optional<std::string>("false"));
  // Nothing mounted and no failed mount: no status to report.
  const auto statuses = CallExternal(0, Manager(), &ConfigManagerBase::GetConfigStatus);
  for (const auto& [name, status] : statuses) {
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the name has the prefix. Statuses from other components may be present and are accepted.
    EXPECT_NE(name.rfind("FileSystem.", 0), 0u) << name;
  }
}

// A non-empty list at construction replaces the manager as the source. The values reach two
// places, the mount options and the limits, and both are read back.
TEST_F(FileSystemActorSettingsTest, AnActorBuiltWithSettingsAppliesThemAndHearsNoChangeOfTheManager) {
  // The large values check that 64 bits survive: 2^40 does not fit in 32 bits, and UINT64_MAX must
  // come back unchanged. The unknown name at the end must not make the start fail.
  Start({Setting(Full("IoTimeout"), uint32_t{7}), Setting(Full("MaxFsSize"), uint64_t{1} << 40),
         Setting(Full("MaxFsEntries"), uint64_t{12}), Setting(Full("MaxStorageSize"), UINT64_MAX),
         Setting(Full("MaxExternalFilesSize"), uint64_t{5000}), Setting(Full("MaxExternalFilesCount"), uint32_t{3}),
         Setting("FileSystem.NoSuchSetting", uint32_t{1})});
  EXPECT_EQ(MountOptions().ioTimeoutMs, 7000u);
  const FsLimits limits = CallExternal(0, actor_, &FileSystem::GetLimits);
  EXPECT_EQ(limits.maxSize, uint64_t{1} << 40);
  EXPECT_EQ(limits.maxEntries, 12u);
  EXPECT_EQ(limits.maxStorage, UINT64_MAX);
  EXPECT_EQ(limits.maxExternalFilesSize, 5000u);
  EXPECT_EQ(limits.maxExternalFilesCount, 3u);
  EXPECT_EQ(limits.reserved, 0u);
  // Not registered with the manager: its change reaches the actor no more.
  SetLocal({Setting(Full("IoTimeout"), uint32_t{60})});
  EXPECT_EQ(MountOptions().ioTimeoutMs, 7000u);
}

// Settings are applied one by one with no rollback. Of 40, mode 2, 50 the first takes effect, the
// second throws and the third is not reached, so the timeout stays at 40000 milliseconds.
TEST_F(FileSystemActorSettingsTest, AnAccessModeOtherThanReadWriteOrReadOnlyStopsTheListWhereItStands) {
  Start({Setting(Full("FileSystemAccessMode"), uint32_t{0})});
  const SettingList list{Setting(Full("IoTimeout"), uint32_t{40}),
                         Setting(Full("FileSystemAccessMode"), uint32_t{2}),
                         Setting(Full("IoTimeout"), uint32_t{50})};
  // The exception raised inside the actor comes back to the caller with its type and message, and
  // the actor goes on answering, as the calls after this one show.
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              CallExternal(0, actor_, &Config::Configurable::ApplySettings, list);
            }).message,
            "Invalid value for converting to FileSystemAccessMode: 2");
  EXPECT_EQ(MountOptions().ioTimeoutMs, 40000u);
  // The mode it runs in, asked for again, changes nothing.
  CallExternal(0, actor_, &Config::Configurable::ApplySettings,
               SettingList{Setting(Full("FileSystemAccessMode"), uint32_t{0})});
  EXPECT_EQ(MountOptions().accessMode, 0u);
  // An empty list does nothing.
  CallExternal(0, actor_, &Config::Configurable::ApplySettings, SettingList{});
  EXPECT_EQ(MountOptions().ioTimeoutMs, 40000u);
}

// The same stop-where-it-stands rule as for the access mode, here with an error from the key
// parser. A well-formed key of 64 characters is accepted even in the list given at start.
TEST_F(FileSystemActorSettingsTest, AnAuditKeyIsTakenAtStartAndAMalformedOneStopsTheList) {
  // The key and the second key: taken while the shares are yet to be
  // completed with the audit directory, so the start goes on.
  Start({Setting(Full("AuditDirCryptoKey"), std::string(64, 'k')), Setting(Full("IoTimeout"), uint32_t{20})});
  EXPECT_EQ(MountOptions().ioTimeoutMs, 20000u);
  // Longer than nothing, shorter than a key: the parser's error leaves the
  // list, the settings before it applied, those after it not.
  const SettingList list{Setting(Full("IoTimeout"), uint32_t{21}),
                         Setting(Full("AuditDirCryptoKey"), std::string(10, 'k')),
                         Setting(Full("IoTimeout"), uint32_t{22})};
  EXPECT_THROW(CallExternal(0, actor_, &Config::Configurable::ApplySettings, list), std::out_of_range);
  // 21 came before the bad key and was applied; 22 came after it and was not.
  EXPECT_EQ(MountOptions().ioTimeoutMs, 21000u);
}

// ---- Where a mount setting lands --------------------------------------------------------------------

TEST(FileSystemMountSettingsTest, EachMountSettingLandsInItsFieldAndNotesAChangedMountPointOrType) {
  // One setting, a check on the field it should land in, and the change bits expected from
  // applying it.
  struct Case {
    Setting setting;
    std::function<bool(const ::MountOptions&)> check;
    // Zero when neither the mount point nor the mount type really changed. Other settings set no
    // bit, even when their value is new.
    uint16_t changes;
  };
  ::MountOptions configured;
  // The starting values are chosen so that the table can show both outcomes: "/mnt/k" and type 1
  // are repeated by some rows, which must leave the bits at 0, and replaced by others, which must
  // set them.
  configured.mountPoint = "/mnt/k";
  configured.mountType = 1;
  using M = const ::MountOptions&;
  // Some rows pin down conversions. 0x100000005 is cut to its low 32 bits, 5, and becomes 5000
  // milliseconds. Trailing slashes and backslashes are stored but do not count as a new mount
  // point. An unknown scheme name gives 2. The mount type is case-sensitive: "SMB" is not "smb"
  // and gives 0, which counts as a change from 1.
  const std::vector<Case> cases = {
      {Setting(Full("IoTimeout"), uint32_t{150}), [](M o) { return o.ioTimeoutMs == 150000; }, 0},
      {Setting(Full("IoTimeout"), uint64_t{0x100000005}), [](M o) { return o.ioTimeoutMs == 5000; }, 0},
      {Setting(Full("WindowsPermissions"), uint32_t{0}), [](M o) { return !o.windowsPermissions; }, 0},
      {Setting(Full("FileLocking"), uint32_t{0}), [](M o) { return !o.fileLocking; }, 0},
      {Setting(Full("ReadAhead"), uint32_t{4096}), [](M o) { return o.readAhead == 4096; }, 0},
      {Setting(Full("MountPointLinux"), "/mnt/k/"), [](M o) { return o.mountPoint == "/mnt/k/"; }, 0},
      {Setting(Full("MountPointLinux"), "/mnt/k\\//"), [](M o) { return o.mountPoint == "/mnt/k\\//"; }, 0},
      {Setting(Full("MountPointLinux"), "/mnt/j"), [](M o) { return o.mountPoint == "/mnt/j"; },
       Internal::kMountPointChanged},
      {Setting(Full("MountPointWindowsLabel"), "Drive"), [](M o) { return o.driveLabel == "Drive"; }, 0},
      {Setting(Full("DefaultMountPointScheme"), "UserHome"), [](M o) { return o.defaultMountPointScheme == 0; }, 0},
      {Setting(Full("DefaultMountPointScheme"), "GenericVolume"), [](M o) { return o.defaultMountPointScheme == 1; },
       0},
      {Setting(Full("DefaultMountPointScheme"), "Elsewhere"), [](M o) { return o.defaultMountPointScheme == 2; }, 0},
      {Setting(Full("RootPoint"), "/a/b"), [](M o) { return o.rootPoint == "/a/b"; }, 0},
      {Setting(Full("DriverDebugLogs"), uint32_t{1}), [](M o) { return o.driverDebugLogs; }, 0},
      {Setting(Full("FuseAllowOtherLinux"), uint32_t{1}), [](M o) { return o.fuseAllowOther; }, 0},
      {Setting(Full("MountType"), "smb"), [](M o) { return o.mountType == 1; }, 0},
      {Setting(Full("MountType"), "fuse"), [](M o) { return o.mountType == 0; }, Internal::kMountTypeChanged},
      {Setting(Full("MountType"), "SMB"), [](M o) { return o.mountType == 0; }, Internal::kMountTypeChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.name + " = " + c.setting.GetValueString());
    ::MountOptions options = configured;
    // Each row starts from a fresh copy of the options and cleared bits, so no row depends on the
    // one before it.
    uint16_t changes = 0;
    // The result says whether the name is a mount setting at all, not whether its value changed:
    // it is true for the rows that repeat the current value too.
    EXPECT_TRUE(Internal::ApplyMountSetting(c.setting, &options, &changes));
    EXPECT_TRUE(c.check(options));
    EXPECT_EQ(changes, c.changes);
  }
  // Settings of the components, and unknown ones, are not mount settings.
  for (const char* name : {"MaxFsSize", "ExternalFilesEnabled", "MountPointWindows", "PinnedEntries"}) {
    ::MountOptions options = configured;
    uint16_t changes = 0;
    // False tells the caller that the setting belongs elsewhere, and the change bits must stay
    // untouched. "MountPointWindows" is among the refused names although the reports list it.
    EXPECT_FALSE(Internal::ApplyMountSetting(Setting(Full(name), uint32_t{1}), &options, &changes)) << name;
    EXPECT_EQ(changes, 0u);
  }
}

// ---- The two reports --------------------------------------------------------------------------------

::MountOptions Mounted() {
  ::MountOptions options;
  // The state of a running mount, used both as what is in force and as the base of the
  // configuration. It sets windowsPermissions to nothing, so that field keeps the default of the
  // type.
  options.ioTimeoutMs = 150000;
  options.mountPoint = "/mnt/k";
  options.driveLabel = "Orvik";
  options.rootPoint = "/r";
  options.defaultMountPointScheme = 2;
  options.mountType = 0;
  options.readAhead = 65536;
  options.fuseAllowOther = true;
  options.fileLocking = false;
  return options;
}

TEST(FileSystemMountSettingsTest, WhileMountedTheSettingsReportTheCurrentMountsValues) {
  ::MountOptions configured = Mounted();
  // The configuration now differs from the mount in two fields, so the report shows which of the
  // two it reads: the timeout must come out as 150, not 9, and the scheme as "SystemPath" (2), not
  // "GenericVolume" (1).
  configured.ioTimeoutMs = 9000;
  configured.defaultMountPointScheme = 1;
  const Config::EffectiveConfigMap map = Internal::ReportMountSettings(configured, Mounted(), kKelsumName);
  // Looks up one reported value as text. A missing entry or value is recorded as a failure and
  // gives an empty string, so nothing absent is dereferenced and the remaining checks still run.
  const auto value = [&map](const char* name) {
    const auto found = map.find(Full(name));
    EXPECT_NE(found, map.end()) << name;
    EXPECT_TRUE(found != map.end() && found->second.effective.has_value()) << name;
    return found != map.end() && found->second.effective ? found->second.effective->GetValueString() : std::string();
  };
  // Milliseconds are turned back into the seconds of the setting: 150000 / 1000 = 150. Flags are
  // reported as "1" and "0".
  EXPECT_EQ(value("IoTimeout"), "150");
  EXPECT_EQ(value("WindowsPermissions"), "1");
  EXPECT_EQ(value("FileLocking"), "0");
  EXPECT_EQ(value("ReadAhead"), "65536");
  EXPECT_EQ(value("MountPointWindowsLabel"), "Orvik");
  EXPECT_EQ(value("DefaultMountPointScheme"), "SystemPath");
  EXPECT_EQ(value("MountType"), "fuse");
  EXPECT_EQ(value("RootPoint"), "/r");
  EXPECT_EQ(value("MountPointLinux"), "/mnt/k");
  EXPECT_EQ(value("FuseAllowOtherLinux"), "1");
  // The defaults follow the configuration, not the mount.
  EXPECT_EQ(map.at(Full("MountPointLinux")).evalDefault, std::optional<std::string>("/media/kelsum"));
  EXPECT_EQ(map.at(Full("FuseAllowOtherLinux")).evalDefault, std::optional<std::string>("false"));
  // The mount points of the other platforms have an entry but no value, even while mounted. The
  // assertion comes first because at() throws on a missing name.
  for (const char* name : {"MountPointWindows", "MountPointOSX"}) {
    ASSERT_TRUE(map.contains(Full(name))) << name;
    EXPECT_FALSE(map.at(Full(name)).effective.has_value()) << name;
  }
  // Ten settings with a value, checked above, and the two without one.
  EXPECT_EQ(map.size(), 12u);
}

TEST(FileSystemMountSettingsTest, WithoutAMountOnlyTheDefaultsAreReported) {
  struct Case {
    uint32_t scheme;
    std::string mountPoint;
  };
  // getenv gives null when HOME is not set, and a std::string must not be built from null, so the
  // pointer is tested before use.
  const char* home = std::getenv("HOME");
  const std::string userHome = home != nullptr ? std::string(home) + "/Orvik/kelsum/" : std::string();
  // For "kelsum.workspace", scheme 0 gives a folder under the home directory ending in a slash,
  // scheme 1 uses only the part before the dot, and scheme 2 puts the part after the dot first, as
  // a parent folder.
  for (const Case& c : {Case{0, userHome}, Case{1, "/media/kelsum"}, Case{2, "/media/workspace/kelsum"}}) {
    SCOPED_TRACE(c.scheme);
    ::MountOptions configured;
    configured.defaultMountPointScheme = c.scheme;
    const Config::EffectiveConfigMap map = Internal::ReportMountSettings(configured, std::nullopt, kKelsumName);
    EXPECT_EQ(map.size(), 12u);
    for (const auto& [name, entry] : map) {
      EXPECT_FALSE(entry.effective.has_value()) << name;
    }
    // Without HOME there is no expected path for scheme 0, so the path comparison is left out; the
    // other checks do not depend on it.
    if (home != nullptr) {
      EXPECT_EQ(map.at(Full("MountPointLinux")).evalDefault, std::optional<std::string>(c.mountPoint));
    }
    EXPECT_EQ(map.at(Full("FuseAllowOtherLinux")).evalDefault, std::optional<std::string>("false"));
  }
}

// Two separate questions are covered. While mounted, the configuration is compared with the mount,
// and each difference that needs a new mount is pending. While not mounted, only the last failure
// counts, and it turns from failed to pending once the setting it is blamed on has changed.
TEST(FileSystemMountSettingsTest, TheApplyStatusNamesWhatOnlyANewMountAppliesAndTheLastFailedMount) {
  using Statuses = std::vector<std::pair<std::string, Config::ConfigApplyStatus>>;
  // One expected status. failed and pending exclude each other in this table, and the text is
  // filled only for a failure.
  struct Expected {
    std::string name;
    bool failed;
    bool pending;
    std::string text;
  };
  struct Case {
    const char* what;
    // Edits a configuration that starts out equal to the mount, so an empty function means there
    // is no difference.
    std::function<void(::MountOptions&)> configure;
    bool mounted;
    std::optional<MountError> error;
    // The same bits that ApplyMountSetting sets, here standing for what changed since the failed
    // mount.
    uint16_t changes;
    std::vector<Expected> expected;
  };
  // The error code decides which setting gets the blame: 0 points to the mount type, while 13 and
  // -1 point to the mount point. Only the bit of the blamed setting matters, so a failure by type
  // with just the mount point changed stays failed. Without an error, a change bit alone reports
  // nothing.
  const std::vector<Case> cases = {
      {"mounted, unchanged", [](::MountOptions&) {}, true, std::nullopt, 0, {}},
      {"mounted, a new root point",
       [](::MountOptions& o) { o.rootPoint = "/other"; },
       true,
       std::nullopt,
       0,
       {{"RootPoint", false, true, ""}}},
      {"mounted, the mount point with a trailing slash",
       [](::MountOptions& o) { o.mountPoint = "/mnt/k//"; },
       true,
       std::nullopt,
       0,
       {}},
      {"mounted, everything a mount applies",
       [](::MountOptions& o) {
         // The edits are in the order in which the statuses are expected, because the comparison
         // below goes by position.
         o.mountPoint = "/mnt/j";
         o.defaultMountPointScheme = 0;
         o.ioTimeoutMs = 1000;
         o.mountType = 1;
         o.rootPoint = "/s";
         o.fuseAllowOther = false;
         // Not reported: the host takes them without a new mount.
         o.readAhead = 1;
         o.driveLabel = "x";
       },
       true,
       std::nullopt,
       0,
       {{"MountPointLinux", false, true, ""},
        {"DefaultMountPointScheme", false, true, ""},
        {"IoTimeout", false, true, ""},
        {"MountType", false, true, ""},
        {"RootPoint", false, true, ""},
        {"FuseAllowOtherLinux", false, true, ""}}},
      {"mounted, an old failure is not reported", [](::MountOptions&) {}, true, MountError{0, "old"}, 0, {}},
      {"failed by type",
       [](::MountOptions&) {},
       false,
       MountError{0, "no fuse"},
       0,
       {{"MountType", true, false, "no fuse"}}},
      {"failed by type, the type changed since",
       [](::MountOptions&) {},
       false,
       MountError{0, "no fuse"},
       Internal::kMountTypeChanged,
       {{"MountType", false, true, ""}}},
      {"failed by type, only the mount point changed",
       [](::MountOptions&) {},
       false,
       MountError{0, "no fuse"},
       Internal::kMountPointChanged,
       {{"MountType", true, false, "no fuse"}}},
      {"failed at the mount point",
       [](::MountOptions&) {},
       false,
       MountError{13, "denied"},
       0,
       {{"MountPointLinux", true, false, "denied"}}},
      {"failed at the mount point, which changed since",
       [](::MountOptions&) {},
       false,
       MountError{-1, "denied"},
       Internal::kMountPointChanged,
       {{"MountPointLinux", false, true, ""}}},
      {"nothing mounted, nothing failed",
       [](::MountOptions&) {},
       false,
       std::nullopt,
       Internal::kMountPointChanged,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::MountOptions configured = Mounted();
    c.configure(configured);
    const std::optional<::MountOptions> current =
        c.mounted ? std::optional<::MountOptions>(Mounted()) : std::optional<::MountOptions>();
    const Statuses statuses = Internal::ReportMountApplyStatus(configured, current, current, c.error, c.changes);
    // This has to be fatal: the loop indexes the expected list by the position of the actual one,
    // and would run past its end if more statuses came back.
    ASSERT_EQ(statuses.size(), c.expected.size());
    for (size_t i = 0; i < statuses.size(); ++i) {
      SCOPED_TRACE(c.expected[i].name);
      EXPECT_EQ(statuses[i].first, Full(c.expected[i].name));
      EXPECT_EQ(statuses[i].second.failed, c.expected[i].failed);
      EXPECT_EQ(statuses[i].second.restartNeeded, c.expected[i].pending);
      EXPECT_EQ(statuses[i].second.errorMessage, c.expected[i].text);
      // The error code goes with failed only; a pending status carries neither a code nor a text.
      EXPECT_EQ(statuses[i].second.errorCode, c.expected[i].failed ? "Filesystem.Mount.Failed" : "");
    }
  }
}

}  // namespace
