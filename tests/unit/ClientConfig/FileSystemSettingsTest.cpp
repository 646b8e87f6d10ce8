/*
 * Checks the tables of file system setting definitions, the current ones and their V6
 * counterparts, both column by column and through the validators, parsers and formatters attached
 * to the rows. A test takes a list from its getter, compares it as a whole with ExpectRows or
 * picks a row with Find, and then calls the hooks of that row. The V6 actor list is described as a
 * set of differences from the current one, so a change to either list can fail that comparison.
 * The limit lists share one expected table in which one column depends on the version. The lists
 * are shared between tests, which just read them, so the tests can run in any order.
 */
#include "ConfigManager/Client/FileSystemActorSettings.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Client/FileSystemActorSettingsV6.h"
#include "ConfigManager/Client/FileSystemLimitSettings.h"
#include "ConfigManager/Client/FileSystemSettingNames.h"

namespace Config {
namespace {

using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;
using Encryption = SettingDefinition::Encryption;
using Type = TupleElementType;

// Returns a reference into the list, so the list must outlive the result. An unknown name throws
// instead of yielding a placeholder, which fails the test with the missing name in the message.
const SettingDefinition& Find(const SettingDefinitionList& list, const std::string& name) {
  for (const SettingDefinition& definition : list) {
    if (definition.name == name) {
      return definition;
    }
  }
  throw std::runtime_error("no definition " + name);
}

// Keeps the list order and any duplicates, so a comparison of the result also checks the position
// of the rows.
std::vector<std::string> Names(const SettingDefinitionList& list) {
  std::vector<std::string> names;
  for (const SettingDefinition& definition : list) {
    names.push_back(definition.name);
  }
  return names;
}

// std::function::target gives a pointer just when the stored callable has exactly the requested
// type, and null for an empty hook. A lambda that merely calls the same function would therefore
// yield false here; the hook has to be set from the plain function itself.
bool HasFunction(const SettingValidator& hook, bool (*function)(const TupleElement&)) {
  auto* stored = hook.target<bool (*)(const TupleElement&)>();
  return stored != nullptr && *stored == function;
}

// Same check for parsers. The overload is needed because target must be asked for the exact
// pointer type, and a parser takes two strings and returns one.
bool HasFunction(const SettingInputParser& hook, std::string (*function)(const std::string&, const std::string&)) {
  auto* stored = hook.target<std::string (*)(const std::string&, const std::string&)>();
  return stored != nullptr && *stored == function;
}

// The columns of one row, with the default as its text form.
struct Row {
  std::string name;
  Type type;
  // Compared with Setting::ToString of the default, so numbers are written as decimal text and an
  // empty tuple as "()".
  std::string defaultText;
  Effect effect;
  Edit edit;
  // Compared with the category column of the definition, which goes by a different name there.
  uint8_t level;
  Encryption encryption;
  // Compared with localityFlags, as the raw number of the combined flags.
  uint8_t scope;
  // Records just whether a parser is present; which function it is gets checked separately with
  // HasFunction or by parsing sample words.
  bool hasParser;
};

// Rows are matched by position, so moving a definition fails even if its columns are unchanged.
// The size is asserted first because the loop indexes the list by the row count. A failed ASSERT
// leaves this helper, not the calling test, which goes on with its next statement.
void ExpectRows(const SettingDefinitionList& list, const std::vector<Row>& rows) {
  ASSERT_EQ(list.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const SettingDefinition& definition = list[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(definition.target, "FileSystem");
    EXPECT_EQ(definition.name, row.name);
    EXPECT_EQ(definition.GetType(), row.type);
    // The default is a tuple wrapping exactly one value. That also holds for tuple settings: the
    // default of PinnedEntries is one element that is itself an empty tuple, not a tuple without
    // elements.
    EXPECT_EQ(definition.defaultValue.Size(), 1u);
    EXPECT_EQ(Setting::ToString(definition.defaultValue), row.defaultText);
    EXPECT_EQ(definition.effect, row.effect);
    EXPECT_EQ(definition.edit, row.edit);
    EXPECT_EQ(definition.category, row.level);
    EXPECT_EQ(definition.encryption, row.encryption);
    EXPECT_EQ(definition.localityFlags, row.scope);
    // The cast is needed because the conversion of std::function to bool is explicit; it is true
    // when a callable is stored.
    EXPECT_EQ(static_cast<bool>(definition.inputParser), row.hasParser);
  }
}

constexpr auto I = Effect::Immediate;
constexpr auto R = Effect::AfterRestart;
constexpr auto C = Encryption::Client;
constexpr auto N = Encryption::None;

// A new setting needs a row here at the same position as in the list. Read a row by the order of
// the fields in Row: IoTimeout is a UInt32 with default 150, takes effect after a restart, is
// editable, has category 1, Client encryption and locality flags 3, and has no parser.
TEST(FileSystemActorSettingsTest, DeclaresTheRowsInOrder) {
  const std::string locking = "indd,idlk,dbl,dwl,dwl2,dwt,dwg,ppt,pptx,xls,xlsx,doc,docx,rvt,revit:dat";
  ExpectRows(GetFileSystemActorSettings(),
             {
                 {"LockingExtensions", Type::String, locking, I, Edit::Yes, 0, C, 3, false},
                 {"HighContentionLockingExtensions", Type::String, "revit:dat", I, Edit::Yes, 1, C, 3, false},
                 {"FileLocking", Type::UInt32, "1", R, Edit::Yes, 1, C, 3, false},
                 {"IoTimeout", Type::UInt32, "150", R, Edit::Yes, 1, C, 3, false},
                 {"ReadAhead", Type::UInt32, "1048576", R, Edit::Yes, 1, C, 3, false},
                 {"WindowsPermissions", Type::UInt32, "1", R, Edit::Admin, 0, C, 3, false},
                 {"MountPointLinux", Type::String, "", R, Edit::Yes, 0, C, 3, false},
                 {"MountPointOSX", Type::String, "", R, Edit::Yes, 0, C, 3, false},
                 {"MountPointiOS", Type::String, "", I, Edit::No, 2, C, 3, false},
                 {"MountPointAndroid", Type::String, "", I, Edit::No, 2, C, 3, false},
                 {"MountPointWindows", Type::String, "", R, Edit::Yes, 0, C, 3, false},
                 {"MountPointWindowsLabel", Type::String, "Orvik", R, Edit::Yes, 0, C, 3, false},
                 {"DefaultMountPointScheme", Type::String, "UserHome", R, Edit::Admin, 0, N, 3, false},
                 {"RootPoint", Type::String, "", R, Edit::Yes, 0, C, 3, false},
                 {"PinnedEntries", Type::Tuple, "()", I, Edit::No, 2, C, 3, false},
                 {"PendingDataReleases", Type::Tuple, "()", I, Edit::No, 2, C, 1, false},
                 {"ForbidSpecialCharacters", Type::UInt32, "0", I, Edit::Yes, 0, N, 3, true},
                 {"DriverDebugLogs", Type::UInt32, "0", R, Edit::Yes, 1, C, 3, false},
                 {"MultiLoginEnabled", Type::UInt32, "0", I, Edit::Yes, 2, N, 2, false},
                 {"AuditDirCryptoKey", Type::String, "", I, Edit::No, 2, C, 2, false},
                 {"ValidateExtendedAttributes", Type::UInt32, "1", I, Edit::Yes, 1, N, 3, false},
                 {"FuseAllowOtherLinux", Type::UInt32, "0", R, Edit::Yes, 0, N, 3, true},
                 {"MountType", Type::String, "smb", R, Edit::Yes, 2, N, 3, false},
             });
  // Row has no column for the display formatter, so its absence is checked here for the whole
  // list.
  for (const SettingDefinition& definition : GetFileSystemActorSettings()) {
    EXPECT_FALSE(definition.displayFormatter) << definition.name;
  }
}

// Compares the finished texts with full literals, so a change in how a name or description is put
// together shows up even if the code using it still compiles.
TEST(FileSystemActorSettingsTest, ComposedNamesAndTexts) {
  EXPECT_EQ(MountPointLinux, "MountPointLinux");
  EXPECT_EQ(MountPointWindowsLabel, "MountPointWindowsLabel");
  EXPECT_EQ(FuseAllowOtherLinux, "FuseAllowOtherLinux");
  const SettingDefinitionList& list = GetFileSystemActorSettings();
  EXPECT_EQ(Find(list, "DefaultMountPointScheme").typeDescription, "'UserHome' or 'GenericVolume' or 'SystemPath'");
  EXPECT_EQ(Find(list, "MountType").typeDescription, "'fuse' or 'smb' (default)");
  // Backslashes are characters of these texts; quotes are plain quotes.
  EXPECT_EQ(Find(list, "MountPointWindows").typeDescription,
            "Specify a full folder path (e.g. C:\\Volumes\\domain\\kelsum), a drive letter (e.g. "
            "L:), or a network path (limited support: e.g. \\\\orvik\\kelsum or "
            "\\\\orvik\\kelsum;L:).");
  // Just a fragment is matched, the part with the escaped characters; the rest of the description
  // can change without failing here.
  EXPECT_THAT(Find(list, "ForbidSpecialCharacters").description,
              ::testing::HasSubstr("containing a special character \\/:*?\"<>| , have a"));
  EXPECT_EQ(Find(list, "LockingExtensions").typeDescription,
            "Comma separated e.g. (\"docx,pptx,rvt\"). Empty string disables file locking.");
  EXPECT_EQ(Find(list, "MountPointiOS").typeDescription, "");
  EXPECT_EQ(Find(list, "MountPointWindowsLabel").typeDescription, "A string with a maximum length of 32 characters");
}

// Compares addresses, not contents: a getter has to hand out one object that stays in place.
// Callers depend on this when they keep a reference to a list or to a definition found in it, as
// the tests here do.
TEST(FileSystemActorSettingsTest, ReturnsTheSameListEachTime) {
  EXPECT_EQ(&GetFileSystemActorSettings(), &GetFileSystemActorSettings());
  EXPECT_EQ(&V6::GetFileSystemActorSettingsV6(), &V6::GetFileSystemActorSettingsV6());
  EXPECT_EQ(&GetFileSystemLimitSettings(), &GetFileSystemLimitSettings());
  EXPECT_EQ(&V6::GetFileSystemLimitSettingsV6(), &V6::GetFileSystemLimitSettingsV6());
}

struct ValidatorCase {
  std::string name;
  TupleElement value;
  bool accepted;
};

TEST(FileSystemActorSettingsTest, ValidatorsAcceptExactlyTheirValues) {
  // The strings and the list are locals declared ahead of the table, so they outlive the elements
  // built from them, whether or not an element holds its own copy.
  const std::string text32(32, 'a');
  const std::string text33(33, 'a');
  const std::string key31(31, 'f');
  const std::string key64(64, 'f');
  const std::string empty;
  const std::string userHome = "UserHome";
  const std::string userHomeLower = "userhome";
  const std::string fuse = "fuse";
  const std::string fuseUpper = "FUSE";
  const std::string letter = "L";
  const std::string drive = "L:";
  const std::string path = "/dir1/dir2";
  Tuple list;
  list.Append(TupleElement(path));
  // Limits are tried from both sides: IoTimeout takes 1 and 3600 but refuses 0 and 3601. The type
  // counts as well as the number, so 150 as uint64_t is refused although it lies in the range.
  // Named choices are case sensitive, hence "userhome" and "FUSE" fail. AuditDirCryptoKey takes
  // lengths 0, 32 and 64 and refuses 31, while MountPointWindows takes an empty text or "L:" but
  // not a bare "L".
  const std::vector<ValidatorCase> cases = {
      {"IoTimeout", TupleElement(uint32_t{0}), false},
      {"IoTimeout", TupleElement(uint32_t{1}), true},
      {"IoTimeout", TupleElement(uint32_t{3600}), true},
      {"IoTimeout", TupleElement(uint32_t{3601}), false},
      {"IoTimeout", TupleElement(uint64_t{150}), false},
      {"ReadAhead", TupleElement(uint32_t{0}), true},
      {"ReadAhead", TupleElement(uint32_t{3000}), true},
      {"ReadAhead", TupleElement(uint32_t{0xFFFFFFFF}), true},
      {"ReadAhead", TupleElement(path), false},
      {"MountPointWindows", TupleElement(letter), false},
      {"MountPointWindows", TupleElement(drive), true},
      {"MountPointWindows", TupleElement(empty), true},
      {"MountPointWindowsLabel", TupleElement(text32), true},
      {"MountPointWindowsLabel", TupleElement(text33), false},
      {"DefaultMountPointScheme", TupleElement(userHome), true},
      {"DefaultMountPointScheme", TupleElement(userHomeLower), false},
      {"MountType", TupleElement(fuse), true},
      {"MountType", TupleElement(fuseUpper), false},
      {"AuditDirCryptoKey", TupleElement(empty), true},
      {"AuditDirCryptoKey", TupleElement(text32), true},
      {"AuditDirCryptoKey", TupleElement(key64), true},
      {"AuditDirCryptoKey", TupleElement(key31), false},
      {"PinnedEntries", TupleElement(ConstTuple(list)), true},
      {"PinnedEntries", TupleElement(path), false},
      {"RootPoint", TupleElement(empty), true},
      {"RootPoint", TupleElement(path), true},
      {"LockingExtensions", TupleElement(uint32_t{1}), false},
      {"FileLocking", TupleElement(uint32_t{0}), true},
      {"FileLocking", TupleElement(uint32_t{1}), true},
      {"FileLocking", TupleElement(uint32_t{2}), false},
      {"MultiLoginEnabled", TupleElement(uint32_t{2}), false},
  };
  const SettingDefinitionList& list7 = GetFileSystemActorSettings();
  for (const ValidatorCase& testCase : cases) {
    // The cases share one loop, so the trace carries the value too; the name alone would not tell
    // the four cases of AuditDirCryptoKey apart.
    SCOPED_TRACE(testCase.name + " " + testCase.value.ToString());
    const SettingDefinition& definition = Find(list7, testCase.name);
    // Calling an empty std::function throws std::bad_function_call, so a lost validator is
    // reported here first. The ASSERT ends the test, and later cases are then not run.
    ASSERT_TRUE(definition.validator);
    EXPECT_EQ(definition.validator(testCase.value), testCase.accepted);
  }
  // No validator at all: every text passes, the type check stays the
  // configuration manager's.
  EXPECT_FALSE(Find(list7, "MountPointiOS").validator);
  EXPECT_FALSE(Find(list7, "MountPointAndroid").validator);
  EXPECT_NO_THROW(Find(list7, "MountPointiOS").CreateSetting(std::string("anything")));
}

// Shows that CreateSetting applies the validator of the row: 0 and "L", refused by the validators
// directly, surface here as SettingValidationFailedException, and an accepted plain int reads back
// as UInt32.
TEST(FileSystemActorSettingsTest, ValuesGoThroughTheDefinition) {
  const SettingDefinitionList& list = GetFileSystemActorSettings();
  EXPECT_THROW(Find(list, "IoTimeout").CreateSetting(0), SettingValidationFailedException);
  EXPECT_EQ(Find(list, "IoTimeout").CreateSetting(3600).GetUInt32(), 3600u);
  EXPECT_THROW(Find(list, "MountPointWindows").CreateSetting(std::string("L")), SettingValidationFailedException);
  // The converter of ForbidSpecialCharacters turns words into flags.
  const SettingDefinition& forbid = Find(list, "ForbidSpecialCharacters");
  EXPECT_TRUE(HasFunction(forbid.inputParser, &ParseBoolText));
  // Words are matched without regard to case. "Off" is not one of the converted words: it does not
  // throw but comes back in lower case, so a result of ParseInput is not necessarily a flag.
  EXPECT_EQ(forbid.ParseInput("Yes", "ctx"), "1");
  EXPECT_EQ(forbid.ParseInput("NO", "ctx"), "0");
  EXPECT_EQ(forbid.ParseInput("Off", "ctx"), "off");
  // Comparing the function itself carries the results above over to this row without repeating the
  // sample words.
  EXPECT_TRUE(HasFunction(Find(list, "FuseAllowOtherLinux").inputParser, &ParseBoolText));
  EXPECT_TRUE(HasFunction(Find(list, "FileLocking").validator, &IsBooleanFlag));
}

// The checks of the form EXPECT_EQ(a == b, name != X) work both ways: rows other than X must
// agree, and X must differ. For RootPoint the effects are Immediate and AfterRestart, so both
// sides are false and the check passes. Aligning the two lists would fail it, and the exception
// then has to be dropped here.
TEST(FileSystemActorSettingsV6Test, DiffersFromTheCurrentListOnlyWhereDeclared) {
  const SettingDefinitionList& list6 = V6::GetFileSystemActorSettingsV6();
  const SettingDefinitionList& list7 = GetFileSystemActorSettings();
  // The order differs from the current list: ReadAhead comes last here but fifth there. That is
  // why the loop below pairs rows by name and not by index.
  EXPECT_THAT(Names(list6), ::testing::ElementsAre(
                                "LockingExtensions", "HighContentionLockingExtensions", "FileLocking", "IoTimeout",
                                "WindowsPermissions", "MountPointLinux", "MountPointOSX", "MountPointiOS",
                                "MountPointAndroid", "MountPointWindows", "MountPointWindowsLabel",
                                "DefaultMountPointScheme", "RootPoint", "PinnedEntries", "PendingDataReleases",
                                "ForbidSpecialCharacters", "DriverDebugLogs", "MultiLoginEnabled",
                                "AuditDirCryptoKey", "ForcePathsNfdForm", "FuseAllowOtherLinux", "ReadAhead"));
  for (const SettingDefinition& old : list6) {
    SCOPED_TRACE(old.name);
    EXPECT_EQ(old.target, "FileSystem");
    // This setting has no row in the current list, so Find would throw. Its columns are checked in
    // a test of its own.
    if (old.name == "ForcePathsNfdForm") {
      continue;
    }
    const SettingDefinition& current = Find(list7, old.name);
    const bool readAhead = old.name == "ReadAhead";
    EXPECT_EQ(old.description == current.description, !readAhead);
    EXPECT_EQ(old.typeDescription, current.typeDescription);
    EXPECT_EQ(Setting::ToString(old.defaultValue), Setting::ToString(current.defaultValue));
    EXPECT_EQ(old.GetType(), current.GetType());
    EXPECT_EQ(old.localityFlags, current.localityFlags);
    // Compares presence alone: two different validators for the same setting would still pass.
    EXPECT_EQ(static_cast<bool>(old.validator), static_cast<bool>(current.validator));
    EXPECT_EQ(old.encryption == current.encryption,
              old.name != "DefaultMountPointScheme" && old.name != "ForbidSpecialCharacters");
    EXPECT_EQ(old.effect == current.effect, old.name != "RootPoint");
    EXPECT_EQ(old.edit == current.edit, old.name != "FuseAllowOtherLinux");
    EXPECT_EQ(old.category == current.category, old.name != "FuseAllowOtherLinux");
    // A V6 row has a parser exactly when the current one has, except for ForbidSpecialCharacters.
    // There the current row has one, and the second condition turns the expected value into false.
    EXPECT_EQ(static_cast<bool>(old.inputParser),
              static_cast<bool>(current.inputParser) && old.name != "ForbidSpecialCharacters");
  }
  // The loop just proves that these columns differ; the exact V6 values are fixed from here on.
  EXPECT_EQ(Find(list6, "DefaultMountPointScheme").encryption, Encryption::Client);
  EXPECT_EQ(Find(list6, "ForbidSpecialCharacters").encryption, Encryption::Client);
  // Without a parser the text passes through unchanged, whereas the current definition turns "Yes"
  // into "1".
  EXPECT_EQ(Find(list6, "ForbidSpecialCharacters").ParseInput("yes", "ctx"), "yes");
  EXPECT_EQ(Find(list6, "RootPoint").effect, Effect::Immediate);
  EXPECT_EQ(Find(list6, "FuseAllowOtherLinux").edit, Edit::No);
  EXPECT_EQ(Find(list6, "FuseAllowOtherLinux").category, 2);
  EXPECT_EQ(Find(list6, "ReadAhead").description,
            "Windows only. Sets the read-ahead size in bytes. Must be greater than or equal to "
            "4096 (cpu page size) and an even power of 2, e.g. 4096, 16384, 65536, 262144, "
            "1048576, 4194304. The default is 1048576.");
}

TEST(FileSystemActorSettingsV6Test, ForcePathsNfdForm) {
  const SettingDefinitionList& list6 = V6::GetFileSystemActorSettingsV6();
  // Index 19 is the twentieth name in the order checked by the test above, so a row added before
  // it shifts the index here and below. The definition is wrapped in a list of one to reuse
  // ExpectRows.
  ExpectRows({list6[19]}, {{"ForcePathsNfdForm", Type::UInt32, "0", R, Edit::Yes, 2, N, 3, true}});
  const SettingDefinition& nfd = list6[19];
  // The validator is called directly, which skips the parser: it sees numbers, and 2 is the
  // nearest value above the two flags.
  EXPECT_FALSE(nfd.validator(TupleElement(uint32_t{2})));
  EXPECT_TRUE(nfd.validator(TupleElement(uint32_t{0})));
  EXPECT_TRUE(nfd.validator(TupleElement(uint32_t{1})));
  EXPECT_EQ(nfd.ParseInput("TRUE", "ctx"), "1");
  EXPECT_EQ(nfd.typeDescription, "0 = disabled (default), 1 = enabled");
  // The typographic apostrophe, in UTF-8.
  EXPECT_THAT(nfd.description, ::testing::HasSubstr("haven\xE2\x80\x99t been normalized"));
}

// Runs the same expectations against both versions. The limits differ in the edit column alone,
// Admin for V6 and No for the current list, while FileSystemAccessMode is not editable in either.
TEST(FileSystemLimitSettingsTest, SixGlobalOnlyImmediateSettings) {
  const std::string sizes = "Supported units: B, MB, GB, TB.";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "V6" : "current");
    const SettingDefinitionList& list = v6 ? V6::GetFileSystemLimitSettingsV6() : GetFileSystemLimitSettings();
    const Edit limitEdit = v6 ? Edit::Admin : Edit::No;
    ExpectRows(list, {
                         {"MaxFsSize", Type::UInt64, "0", I, limitEdit, 0, N, 2, true},
                         {"MaxFsEntries", Type::UInt64, "0", I, limitEdit, 0, N, 2, false},
                         {"MaxStorageSize", Type::UInt64, "0", I, limitEdit, 0, N, 2, true},
                         {"MaxExternalFilesSize", Type::UInt64, "0", I, limitEdit, 0, N, 2, true},
                         {"MaxExternalFilesCount", Type::UInt64, "0", I, limitEdit, 0, N, 2, false},
                         {"FileSystemAccessMode", Type::UInt32, "0", I, Edit::No, 2, N, 2, true},
                     });
    // Sizes are entered with a unit and stored as a byte count in text form, with 1024 as the
    // base: "2K" gives "2048". The expected display text comes from the formatter itself, so this
    // checks which formatter is attached and not its exact wording.
    for (const std::string name : {"MaxFsSize", "MaxStorageSize", "MaxExternalFilesSize"}) {
      const SettingDefinition& size = Find(list, name);
      EXPECT_EQ(size.typeDescription, sizes);
      EXPECT_FALSE(size.validator);
      EXPECT_EQ(size.ParseInput("2K", "ctx"), "2048");
      EXPECT_EQ(size.FormatValue("1048576"), FormatDataSizeText<false>("1048576"));
    }
    // Entry counts have no unit: the type text is empty, nothing formats them for display, and the
    // table above expects no parser.
    for (const std::string name : {"MaxFsEntries", "MaxExternalFilesCount"}) {
      const SettingDefinition& count = Find(list, name);
      EXPECT_EQ(count.typeDescription, "");
      EXPECT_FALSE(count.validator);
      EXPECT_FALSE(count.displayFormatter);
    }
    const SettingDefinition& mode = Find(list, "FileSystemAccessMode");
    EXPECT_EQ(mode.typeDescription, "0 = read-write mode (default), 1 = read-only mode");
    EXPECT_EQ(mode.description, "Indicates whether the kelsum is put in read-only mode");
    EXPECT_TRUE(HasFunction(mode.validator, &IsBooleanFlag));
    EXPECT_EQ(mode.ParseInput("Yes", "ctx"), "1");
    EXPECT_EQ(mode.ParseInput("FALSE", "ctx"), "0");
    // Follows from the validator checked above: 2 is not a boolean flag, so creating the setting
    // throws although it fits the UInt32 type.
    EXPECT_THROW(mode.CreateSetting(2), SettingValidationFailedException);
    EXPECT_EQ(Find(list, "MaxFsSize").description,
              "Sets the maximum file system size. The option must always be preceded by the "
              "'--global' option. Setting it to 0 removes the limit.");
  }
}

}  // namespace
}  // namespace Config
