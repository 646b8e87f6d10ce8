/*
 * Exercises reading, writing, clearing and removing the JSON settings file on real files in a
 * temporary directory. The fixture binds a config object to its own directory; a test then plants
 * raw text or lets Clear and WriteSettings create the file, and checks the result through
 * ReadSettings or directly on disk. ReadSettings needs an existing file and does not create one.
 * Failures share one exception type and are told apart by message: failures to open or write carry
 * two extras beginning with the path, while those about the content carry none.
 */
#include "ConfigManager/Client/JsonLocalConfig.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "unit/ClientConfig/ClientConfigTestSupport.h"
#include "Common/Exceptions.h"

namespace Config {
namespace {

using ClientConfigTest::ReadWholeFile;
using ClientConfigTest::TempDir;
using ClientConfigTest::WriteWholeFile;
using ::testing::ElementsAre;

class JsonLocalConfigTest : public ::testing::Test {
 protected:
  // The file name is spelled out instead of taken from config_.GetPath(), so the tests notice if
  // the class changes it.
  boost::filesystem::path FilePath() const { return dir_.Path() / "localSettings.json"; }
  void WriteFile(const std::string& text) { WriteWholeFile(FilePath(), text); }

  // Must stay declared before config_, whose initializer calls dir_.Path(): members are
  // initialized in declaration order. GoogleTest builds a new fixture for each test, so no files
  // carry over.
  TempDir dir_;
  JsonLocalConfig config_{dir_.Path()};
};

// A trailing slash on the directory does not double the separator, and an empty directory gives a
// relative path.
TEST_F(JsonLocalConfigTest, PathIsTheDirectoryJoinedWithTheFileName) {
  EXPECT_EQ(config_.GetPath(), FilePath());
  EXPECT_EQ(JsonLocalConfig("/a/b/").GetPath(), boost::filesystem::path("/a/b/localSettings.json"));
  EXPECT_EQ(JsonLocalConfig("").GetPath(), boost::filesystem::path("localSettings.json"));
  // Nothing is created by the constructor.
  EXPECT_TRUE(dir_.Entries().empty());
}

// Absence is no error for Exists, even if parent directories are missing, nor for Remove, which
// returns true with nothing to delete. ReadSettings does throw.
TEST_F(JsonLocalConfigTest, MissingFile) {
  EXPECT_FALSE(JsonLocalConfig::Exists(dir_.Path()));
  EXPECT_FALSE(JsonLocalConfig::Exists(dir_.Path() / "no" / "such"));
  EXPECT_TRUE(config_.Remove());
  const auto caught = ThrownBy<InvalidSettingsConfigFile>([&] { config_.ReadSettings(); });
  EXPECT_EQ(caught.message, "Unable to open the settings config file");
  EXPECT_THAT(caught.extras,
              ElementsAre(ExceptionArgumentText(FilePath()), ExceptionArgumentText("No such file or directory")));
}

TEST_F(JsonLocalConfigTest, OnlyARegularFileIsRead) {
  struct Case {
    // Creates the entry to be refused at the given path; reason is the expected second extra.
    const char* name;
    std::function<void(const boost::filesystem::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"directory", [](const auto& path) { boost::filesystem::create_directory(path); }, "Is a directory"},
      // Without a writer a FIFO would block the reader forever.
      {"fifo", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "Not a regular file"},
      // The file is the daemon's own: a link planted at its name is never
      // followed, whatever it leads to.
      {"device", [](const auto& path) { boost::filesystem::create_symlink("/dev/null", path); },
       "Too many levels of symbolic links"},
      {"dangling link", [](const auto& path) { boost::filesystem::create_symlink("nowhere", path); },
       "Too many levels of symbolic links"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    testCase.make(FilePath());
    const auto caught = ThrownBy<InvalidSettingsConfigFile>([&] { config_.ReadSettings(); });
    EXPECT_EQ(caught.message, "Unable to open the settings config file");
    EXPECT_THAT(caught.extras,
                ElementsAre(ExceptionArgumentText(FilePath()), ExceptionArgumentText(testCase.reason)));
    // Frees the name for the next case. For a symbolic link this deletes the link and not its
    // target, so /dev/null stays untouched.
    boost::filesystem::remove(FilePath());
  }

  // Nor one that leads to a regular file.
  config_.Clear();
  // The file moved away is a valid one just written by Clear, and the link points to it. The link
  // is therefore the sole cause of the refusal.
  boost::filesystem::rename(FilePath(), dir_.Path() / "real.json");
  boost::filesystem::create_symlink(dir_.Path() / "real.json", FilePath());
  const auto linked = ThrownBy<InvalidSettingsConfigFile>([&] { config_.ReadSettings(); });
  EXPECT_THAT(linked.extras, ElementsAre(ExceptionArgumentText(FilePath()),
                                         ExceptionArgumentText("Too many levels of symbolic links")));
}

TEST_F(JsonLocalConfigTest, ClearCreatesAnEmptySettingsObject) {
  config_.Clear();
  EXPECT_TRUE(JsonLocalConfig::Exists(dir_.Path()));
  // Fixes the exact bytes, including the blanks around the colon and the missing newline at the
  // end.
  EXPECT_EQ(ReadWholeFile(FilePath()), "{\n  \"_settingsVer\" : 1,\n  \"settings\" : {}\n}");
  Poco::JSON::Object::Ptr settings = config_.ReadSettings();
  // An empty "settings" object reads as a non-null object of size 0, unlike a missing one, which
  // reads as null.
  ASSERT_FALSE(settings.isNull());
  EXPECT_EQ(settings->size(), 0u);
  EXPECT_TRUE(config_.Remove());
  EXPECT_FALSE(JsonLocalConfig::Exists(dir_.Path()));
}

// Members are added in the order Z, A, M and appear in the file as A, M, Z, so the output does not
// depend on insertion order. Array elements keep their order.
TEST_F(JsonLocalConfigTest, WritesSortedMembersWithTwoBlanksPerLevel) {
  Poco::JSON::Object::Ptr settings = new Poco::JSON::Object();
  settings->set("Z.last", "z");
  settings->set("A.first", "a");
  Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
  list->add("x");
  list->add("y");
  settings->set("M.list", list);
  config_.WriteSettings(settings);
  EXPECT_EQ(ReadWholeFile(FilePath()),
            "{\n"
            "  \"_settingsVer\" : 1,\n"
            "  \"settings\" : {\n"
            "    \"A.first\" : \"a\",\n"
            "    \"M.list\" : [\n"
            "      \"x\",\n"
            "      \"y\"\n"
            "    ],\n"
            "    \"Z.last\" : \"z\"\n"
            "  }\n"
            "}");
  Poco::JSON::Object::Ptr back = config_.ReadSettings();
  EXPECT_EQ(back->getValue<std::string>("A.first"), "a");
  EXPECT_EQ(back->getArray("M.list")->size(), 2u);
  // Nothing but the file is left in the directory.
  EXPECT_THAT(dir_.Entries(), ElementsAre("localSettings.json"));
}

TEST_F(JsonLocalConfigTest, UnreadableContentIsRefusedAndLeftUntouched) {
  struct Case {
    std::string content;
    std::string message;
  };
  // The message shows how far reading got. A version that is no whole number or does not fit 16
  // bits, such as 1.9, -1 or 70000, is a parse failure. One that converts but is not 1, such as 0,
  // 2.0 or "2", is an invalid version.
  const std::vector<Case> cases = {
      {"", "Unable to parse the settings config file"},
      {"  \n\t ", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : 1, \"settings\" : {", "Unable to parse the settings config file"},
      {"[1, 2]", "Unable to parse the settings config file"},
      {"\"text\"", "Unable to parse the settings config file"},
      {"{\"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : 70000, \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : -1, \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : \"one\", \"settings\" : {}}", "Unable to parse the settings config file"},
      // Only integers: these would otherwise be taken for version 1.
      {"{\"_settingsVer\" : 1.9, \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : 2.0, \"settings\" : {}}", "Invalid settings version"},
      {"{\"_settingsVer\" : true, \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : \"1.9\", \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : \" 1\", \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : \"\", \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : null, \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : [1], \"settings\" : {}}", "Unable to parse the settings config file"},
      {"{\"_settingsVer\" : 2, \"settings\" : {}}", "Invalid settings version"},
      {"{\"_settingsVer\" : 0, \"settings\" : {}}", "Invalid settings version"},
      {"{\"_settingsVer\" : \"2\", \"settings\" : {}}", "Invalid settings version"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.content);
    WriteFile(testCase.content);
    const auto caught = ThrownBy<InvalidSettingsConfigFile>([&] { config_.ReadSettings(); });
    EXPECT_EQ(caught.message, testCase.message);
    EXPECT_TRUE(caught.extras.empty());
    // A failed read must not repair, truncate or delete the file, so its content stays available.
    EXPECT_EQ(ReadWholeFile(FilePath()), testCase.content);
  }
}

// The counterpart of the refused versions above: a number counts by its value, so 1.0 and 1e0 are
// 1, while a string has to hold plain digits, since "1.9" and " 1" fail.
TEST_F(JsonLocalConfigTest, VersionMayBeADecimalStringOrAWholeNumber) {
  for (const std::string version : {"\"1\"", "1.0", "1e0"}) {
    SCOPED_TRACE(version);
    WriteFile("{\"_settingsVer\" : " + version + ", \"settings\" : {\"A.b\" : \"c\"}}");
    EXPECT_EQ(config_.ReadSettings()->getValue<std::string>("A.b"), "c");
  }
}

// With a valid version, a "settings" member that is absent, a string or an array does not throw.
// The result is a null pointer, so callers have to check isNull before using it.
TEST_F(JsonLocalConfigTest, MissingOrMistypedSettingsReadAsNull) {
  for (const std::string content : {"{\"_settingsVer\" : 1}", "{\"_settingsVer\" : 1, \"settings\" : \"text\"}",
                                    "{\"_settingsVer\" : 1, \"settings\" : [1]}"}) {
    SCOPED_TRACE(content);
    WriteFile(content);
    EXPECT_TRUE(config_.ReadSettings().isNull());
  }
}

// Reading leaves the file as it is. Writing builds the root from the version and the given
// settings alone, so other root members are lost on the first write.
TEST_F(JsonLocalConfigTest, UnknownRootMembersSurviveReadingButNotWriting) {
  WriteFile("{\"extra\" : true, \"_settingsVer\" : 1, \"settings\" : {\"A.b\" : \"c\"}}");
  Poco::JSON::Object::Ptr settings = config_.ReadSettings();
  EXPECT_THAT(ReadWholeFile(FilePath()), ::testing::HasSubstr("extra"));
  config_.WriteSettings(settings);
  EXPECT_THAT(ReadWholeFile(FilePath()), ::testing::Not(::testing::HasSubstr("extra")));
  EXPECT_EQ(config_.ReadSettings()->getValue<std::string>("A.b"), "c");
}

TEST_F(JsonLocalConfigTest, FailedWriteKeepsNoTemporaryFile) {
  // The file's place is taken by a non-empty directory: the rename fails.
  boost::filesystem::create_directories(FilePath() / "inner");
  Poco::JSON::Object::Ptr settings = new Poco::JSON::Object();
  const auto caught = ThrownBy<InvalidSettingsConfigFile>([&] { config_.WriteSettings(settings); });
  EXPECT_EQ(caught.message, "Unable to write the settings config file");
  // Guards the indexing below. The path is then compared, while the reason for the failed rename
  // is left open.
  ASSERT_EQ(caught.extras.size(), 2u);
  EXPECT_EQ(caught.extras[0], ExceptionArgumentText(FilePath()));
  // One entry left means the temporary file was removed after the failure; the directory in its
  // way is kept with its content.
  EXPECT_THAT(dir_.Entries(), ElementsAre("localSettings.json"));
  EXPECT_TRUE(boost::filesystem::is_directory(FilePath() / "inner"));

  // Any entry counts as present; one that cannot be deleted makes Remove false.
  EXPECT_TRUE(JsonLocalConfig::Exists(dir_.Path()));
  // The path holds a non-empty directory, so deletion fails, and Remove reports that through its
  // result instead of throwing.
  EXPECT_FALSE(config_.Remove());
}

// The missing directory is not created on the way. The error names the settings file itself, not a
// temporary file.
TEST_F(JsonLocalConfigTest, UnwritableDirectoryIsAnOpenFailure) {
  JsonLocalConfig config(dir_.Path() / "missing");
  const auto caught = ThrownBy<InvalidSettingsConfigFile>([&] { config.Clear(); });
  EXPECT_EQ(caught.message, "Unable to open the settings config file");
  EXPECT_THAT(caught.extras, ElementsAre(ExceptionArgumentText(dir_.Path() / "missing" / "localSettings.json"),
                                         ExceptionArgumentText("No such file or directory")));
}

// The second content is far shorter than the first with its 500 characters. Writing over the old
// bytes without truncation would leave a tail behind, and merging would keep "Long.value"; the
// exact comparison rules out both.
TEST_F(JsonLocalConfigTest, RewriteReplacesTheWholeFile) {
  Poco::JSON::Object::Ptr settings = new Poco::JSON::Object();
  settings->set("Long.value", std::string(500, 'x'));
  config_.WriteSettings(settings);
  const std::string first = ReadWholeFile(FilePath());
  settings = new Poco::JSON::Object();
  settings->set("S.v", "1");
  config_.WriteSettings(settings);
  const std::string second = ReadWholeFile(FilePath());
  EXPECT_LT(second.size(), first.size());
  EXPECT_EQ(second, "{\n  \"_settingsVer\" : 1,\n  \"settings\" : {\n    \"S.v\" : \"1\"\n  }\n}");
}

// A write that ends in a rename puts a new file in place, which would otherwise have the mode it
// was created with. Owner read and write, set between the two writes, must therefore be carried
// over.
TEST_F(JsonLocalConfigTest, RewriteKeepsThePermissionsOfTheFile) {
  config_.Clear();
  boost::filesystem::permissions(FilePath(), boost::filesystem::owner_read | boost::filesystem::owner_write);
  Poco::JSON::Object::Ptr settings = new Poco::JSON::Object();
  settings->set("S.v", "1");
  config_.WriteSettings(settings);
  EXPECT_EQ(boost::filesystem::status(FilePath()).permissions(),
            boost::filesystem::owner_read | boost::filesystem::owner_write);
  EXPECT_EQ(config_.ReadSettings()->getValue<std::string>("S.v"), "1");
}

TEST(JsonLocalConfigVersionTest, OnlyVersionOneIsValid) {
  EXPECT_NO_THROW(JsonLocalConfig::ValidateVersion(1));
  // The neighbours of 1 and the largest uint16_t value. The check is static and needs no file.
  for (uint16_t version : {0, 2, 65535}) {
    const auto caught = ThrownBy<InvalidSettingsConfigFile>([&] { JsonLocalConfig::ValidateVersion(version); });
    EXPECT_EQ(caught.message, "Invalid settings version");
  }
}

}  // namespace
}  // namespace Config
