/*
 * Drives ConfigProcessor over a real temporary directory and checks it from three sides: the
 * layered configuration, the JSON file on disk and the captured log lines. The fixture keeps two
 * in-memory maps that outlive the processor; Rebuild stacks them into a new layered view, and
 * MakeProcessor constructs a processor over that view. Setting a value changes memory alone, and
 * the file is written when a transaction commits, explicitly or by leaving its scope while active.
 * Many tests therefore open a transaction just to force a save, then read the file or rebuild and
 * load it again.
 */
#include "ConfigManager/ConfigProcessor.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Util/JSONConfiguration.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"
#include "FileTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "MissingPrerequisite.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Handed to the processor and used by LogTexts as the filter, so both must use the same name or
// the log checks see nothing.
constexpr const char* kLoggerName = "ConfigProcessorTest";

// Reads in binary mode so that contents compare byte for byte. A file that cannot be opened gives
// an empty string and no error, so presence needs a check of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it. Truncating an existing file keeps its permission bits.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Directory iteration has no defined order, hence the sort. A name also sorts before longer names
// that start with it: "PythonOrvik.json" comes before "PythonOrvik.json.damaged-...".
std::vector<std::string> FilesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The process's configuration as the daemon builds it: built-in defaults as a
// read-only layer of the lowest rank, the caller's dictionary writeable above
// them; the processor adds the file layer on top.
class ConfigProcessorTest : public ::testing::Test {
 protected:
  ConfigProcessorTest() : log_(CapturedLog::Instance()) {
    // The lowest threshold, so that the logger drops no message by priority before it can be
    // captured.
    Poco::Logger::get(kLoggerName).setLevel(Poco::Message::PRIO_TRACE);
    directory_ = temp_.Path().string();
    defaults_ = new Poco::Util::MapConfiguration();
    // Both name keys hold the same value, so the file is PythonOrvik.json whichever key is used;
    // BaseNameChoice is the test that tells them apart.
    defaults_->setString("application.executableBaseName", "PythonOrvik");
    defaults_->setString("application.baseName", "PythonOrvik");
    defaults_->setString("fs.cache.size", "1G");
    // Present in both maps with different values, so a read shows which layer answered: 30 from
    // the defaults, 60 from the dictionary. fs.cache.size is in the defaults alone.
    defaults_->setString("network.timeout", "30");
    dictionary_ = new Poco::Util::MapConfiguration();
    dictionary_->setString("configPath", directory_.string());
    dictionary_->setString("network.timeout", "60");
    Rebuild();
    log_.Clear();
  }
  // The body runs before the members are destroyed, so the owner has full access to the directory
  // again by the time temp_ goes. The error_code overload keeps a failure from throwing out of a
  // destructor.
  ~ConfigProcessorTest() override {
    processor_.reset();
    std::error_code ignored;
    fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::add, ignored);
  }

  // A fresh process: new layered configuration over the same layers.
  void Rebuild() {
    // The processor was constructed over the old configuration and takes its layer out of it when
    // destroyed, so it has to go before the next line releases that object.
    processor_.reset();
    config_ = new Poco::Util::LayeredConfiguration();
    // Poco asks layers with lower numbers first: the dictionary at 0 hides the defaults at 100, so
    // network.timeout reads 60.
    config_->add(defaults_, 100, false);
    config_->addWriteable(dictionary_, 0);
  }

  // The returned reference is valid until the next MakeProcessor, Rebuild or reset of processor_.
  // The new processor is built before an old one is released, so tests call Rebuild first when
  // they need a second one. If the constructor throws, processor_ keeps what it held.
  ConfigProcessor& MakeProcessor() {
    processor_ = std::make_unique<ConfigProcessor>(*config_, kLoggerName);
    return *processor_;
  }

  // Holds for the fixture's default names and directory; tests that change configPath or the name
  // keys put the path together themselves.
  fs::path FilePath() const { return directory_ / "PythonOrvik.json"; }

  // The processor's lines since the last call.
  std::vector<std::string> LogTexts() {
    // Lines from other loggers are left out of the result but are cleared with the rest. Calling
    // this as a bare statement discards what has been logged so far, which lets a later check
    // count lines exactly.
    std::vector<std::string> texts;
    for (const CapturedLog::Line& line : log_.Flush()) {
      if (line.source == kLoggerName) {
        texts.push_back(line.Text());
      }
    }
    log_.Clear();
    return texts;
  }

  // Members are destroyed in reverse order: the processor before the configuration it refers to,
  // then the layers, and the temporary directory after all of them.
  CapturedLog& log_;
  TempDir temp_;
  fs::path directory_;
  Poco::AutoPtr<Poco::Util::MapConfiguration> defaults_;
  Poco::AutoPtr<Poco::Util::MapConfiguration> dictionary_;
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> config_;
  std::unique_ptr<ConfigProcessor> processor_;
};

TEST_F(ConfigProcessorTest, CreatesAMissingDirectoryAndNamesTheFileAfterTheExecutable) {
  const fs::path nested = directory_ / "a" / "b" / "c";
  dictionary_->setString("configPath", nested.string());
  ConfigProcessor& processor = MakeProcessor();
  // The constructor has already made all three missing levels; Load is not needed for that.
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(processor.GetConfigFilePath(), (nested / "PythonOrvik.json").string());

  // A missing file is reported through the return value and a log line, not an exception, and
  // loading does not create the file.
  EXPECT_FALSE(processor.Load());
  EXPECT_THAT(LogTexts(),
              testing::Contains("No configuration file found at " + (nested / "PythonOrvik.json").string()));
  EXPECT_FALSE(fs::exists(nested / "PythonOrvik.json"));
}

// The executable's name wins, and the base name is used when that key is absent. A suffix after
// the dot is dropped before .json is added, so app.2 gives app.json.
TEST_F(ConfigProcessorTest, BaseNameChoice) {
  struct Case {
    const char* executableBaseName;  // null: key absent
    const char* baseName;
    std::string file;
  };
  const Case cases[] = {
      {"exe", "base", "exe.json"},
      {nullptr, "base", "base.json"},
      {"app.2", "base", "app.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without clearing, the executable name from the first case would still be set in the second,
    // which needs it absent.
    defaults_->clear();
    if (c.executableBaseName != nullptr) {
      defaults_->setString("application.executableBaseName", c.executableBaseName);
    }
    defaults_->setString("application.baseName", c.baseName);
    Rebuild();
    EXPECT_EQ(MakeProcessor().GetConfigFilePath(), (directory_ / c.file).string());
  }
  // With neither key present there is no name to fall back on, and construction fails with Poco's
  // own exception.
  defaults_->clear();
  Rebuild();
  EXPECT_THROW(MakeProcessor(), Poco::NotFoundException);
}

TEST_F(ConfigProcessorTest, RefusesUnusableConfigPaths) {
  const fs::path file = directory_ / "regular";
  WriteFile(file, "x");
  dictionary_->setString("configPath", file.string());
  try {
    MakeProcessor();
    // FAIL records the failure and returns from the test body, so the checks below do not run when
    // nothing was thrown.
    FAIL() << "no exception";
  } catch (const InitException& error) {
    // The exception carries a general message; the path and the reason are in the log, which is
    // checked next.
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Initialization error.");
  }
  EXPECT_THAT(LogTexts(), testing::Contains(file.string() + " is not a valid config path."));

  // A directory below a regular file cannot be created.
  dictionary_->setString("configPath", (file / "sub").string());
  EXPECT_THROW(MakeProcessor(), InitException);
  const std::vector<std::string> texts = LogTexts();
  // The previous LogTexts call emptied the capture, so this counts the lines of the second attempt
  // alone.
  ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
  EXPECT_THAT(texts[0], HasSubstr("Failed to create the config directory " + (file / "sub").string() + ": "));

  // No folder at all, which would be read as the current one.
  dictionary_->setString("configPath", "");
  EXPECT_THROW(MakeProcessor(), InitException);
  // Nothing in the defaults supplies configPath, so the lookup now fails outright. An empty value
  // and a missing key end in different exception types.
  dictionary_->remove("configPath");
  EXPECT_THROW(MakeProcessor(), Poco::NotFoundException);
  // A failed construction leaves no layer behind.
  EXPECT_EQ(config_->getString("network.timeout"), "60");
}

TEST_F(ConfigProcessorTest, FileLayerOverridesTheDictionaryAndTheDefaults) {
  ConfigProcessor& processor = MakeProcessor();
  // There is no file yet, so the file layer stays empty and the lower layers answer: 60 from the
  // dictionary and 1G from the defaults.
  processor.Load();
  EXPECT_EQ(config_->getString("network.timeout"), "60");
  EXPECT_EQ(config_->getString("fs.cache.size"), "1G");

  // Values set through the layered configuration go to the file layer and
  // need no transaction.
  config_->setString("fs.cache.size", "2G");
  config_->setString("network.timeout", "90");
  EXPECT_EQ(config_->getString("fs.cache.size"), "2G");
  EXPECT_EQ(config_->getString("network.timeout"), "90");
  // The write went to the file layer: reads give 90 while the dictionary beneath still holds 60.
  EXPECT_EQ(dictionary_->getString("network.timeout"), "60");
  EXPECT_FALSE(fs::exists(FilePath()));
  { auto transaction = ConfigProcessor::BeginTransaction(&processor); }
  ASSERT_TRUE(fs::exists(FilePath()));

  // The file is nested JSON with string values, and a new process sees it.
  Poco::AutoPtr<Poco::Util::JSONConfiguration> file = new Poco::Util::JSONConfiguration(FilePath().string());
  // The dotted key is stored as nested objects, fs, then cache, then size, and Poco's JSON
  // configuration resolves the same path.
  EXPECT_EQ(file->getString("fs.cache.size"), "2G");
  EXPECT_THAT(ReadFile(FilePath()), HasSubstr("\"size\": \"2G\""));
  // Drops the processor together with its in-memory layer, so 2G and 90 can come back only from
  // the file.
  Rebuild();
  EXPECT_TRUE(MakeProcessor().Load());
  EXPECT_THAT(LogTexts(), testing::Contains("Configuration loaded from " + FilePath().string()));
  EXPECT_EQ(config_->getString("fs.cache.size"), "2G");
  EXPECT_EQ(config_->getString("network.timeout"), "90");
}

TEST_F(ConfigProcessorTest, RemovingAKeyOfTheFileLayerNeedsATransaction) {
  ConfigProcessor& processor = MakeProcessor();
  config_->setString("fs.cache.size", "2G");
  try {
    config_->remove("fs.cache.size");
    FAIL() << "no exception";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Changing config property without a transaction.");
    // The key is carried as an argument apart from the message. The cast to a reference throws
    // std::bad_cast if the exception is not a wrapper, which also fails the test.
    EXPECT_THAT(dynamic_cast<const ExceptionWrapperBase&>(error).AdditionalArguments(),
                testing::ElementsAre("fs.cache.size"));
  }
  EXPECT_EQ(config_->getString("fs.cache.size"), "2G");

  {
    auto transaction = ConfigProcessor::BeginTransaction(&processor);
    config_->remove("fs.cache.size");
  }
  // The default shows through again, and the file no longer has the key.
  EXPECT_EQ(config_->getString("fs.cache.size"), "1G");
  // Opened after the block because the removal reaches the file when the transaction commits at
  // the closing brace.
  Poco::AutoPtr<Poco::Util::JSONConfiguration> file = new Poco::Util::JSONConfiguration(FilePath().string());
  EXPECT_FALSE(file->hasProperty("fs.cache.size"));
}

TEST_F(ConfigProcessorTest, OneTransactionAtATime) {
  ConfigProcessor& processor = MakeProcessor();
  {
    auto first = ConfigProcessor::BeginTransaction(&processor);
    try {
      // BeginTransaction throws before it returns, so second never exists and no destructor of it
      // can end the first transaction.
      auto second = ConfigProcessor::BeginTransaction(&processor);
      FAIL() << "no exception";
    } catch (const AssertionFailedException& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), "Another transaction is in progress.");
    }
    // The first is still the current one: it may change the layer.
    config_->setString("a.b", "1");
    // Removal is the useful probe here: setting a value works without a transaction, removing one
    // does not.
    EXPECT_NO_THROW(config_->remove("a.b"));
    EXPECT_TRUE(first.IsActive());
  }
  // Leaving the block ended the first transaction, which makes room for another.
  auto next = ConfigProcessor::BeginTransaction(&processor);
  EXPECT_TRUE(next.IsActive());
}

TEST_F(ConfigProcessorTest, CommitAndAbortOnlyOnceEach) {
  ConfigProcessor& processor = MakeProcessor();
  auto transaction = ConfigProcessor::BeginTransaction(&processor);
  transaction.Commit();
  EXPECT_FALSE(transaction.IsActive());
  try {
    transaction.Commit();
    FAIL() << "no exception";
  } catch (const AssertionFailedException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Transaction is not active");
  }
  // A commit ends the transaction for both operations, so a late Abort is refused just like a
  // second Commit.
  EXPECT_THROW(transaction.Abort(), AssertionFailedException);

  // Can begin while the committed object is still in scope: what counts is whether a transaction
  // is active, not whether its object still exists.
  auto aborted = ConfigProcessor::BeginTransaction(&processor);
  aborted.Abort();
  EXPECT_THROW(aborted.Abort(), AssertionFailedException);
  EXPECT_THROW(aborted.Commit(), AssertionFailedException);
}

// A null processor gives an inert transaction. Unlike one that has ended, it accepts Commit and
// Abort repeatedly without throwing, so a caller with no processor needs no separate branch.
TEST_F(ConfigProcessorTest, TransactionWithoutProcessorDoesNothing) {
  auto transaction = ConfigProcessor::BeginTransaction(nullptr);
  EXPECT_FALSE(transaction.IsActive());
  EXPECT_NO_THROW(transaction.Commit());
  EXPECT_NO_THROW(transaction.Abort());
  EXPECT_NO_THROW(transaction.Commit());
}

TEST_F(ConfigProcessorTest, AnExceptionLeavingTheScopeCommits) {
  ConfigProcessor& processor = MakeProcessor();
  try {
    auto transaction = ConfigProcessor::BeginTransaction(&processor);
    config_->setString("link.kelsum", "k1");
    // Unwinding destroys the active transaction, and its destructor commits. Code that wants its
    // changes dropped on an error has to call Abort itself.
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  Poco::AutoPtr<Poco::Util::JSONConfiguration> file = new Poco::Util::JSONConfiguration(FilePath().string());
  EXPECT_EQ(file->getString("link.kelsum"), "k1");
  // And the processor is free for the next transaction.
  EXPECT_NO_THROW(ConfigProcessor::BeginTransaction(&processor));
}

TEST_F(ConfigProcessorTest, AbortRevertsEveryChangeToTheFile) {
  ConfigProcessor& processor = MakeProcessor();
  config_->setString("keep.me", "1");
  config_->setString("drop.me", "1");
  // Saves both keys with the value 1; this is the state the later abort must return to.
  ConfigProcessor::BeginTransaction(&processor).Commit();
  const std::string committed = ReadFile(FilePath());
  {
    auto transaction = ConfigProcessor::BeginTransaction(&processor);
    // One change of each kind, an overwrite, an addition and a removal, since each is undone
    // differently.
    config_->setString("keep.me", "2");
    config_->setString("new.key", "x");
    config_->remove("drop.me");
    transaction.Abort();
  }
  EXPECT_EQ(config_->getString("keep.me"), "1");
  EXPECT_EQ(config_->getString("drop.me"), "1");
  EXPECT_FALSE(config_->hasProperty("new.key"));
  // The bytes are the same as after the commit, so neither the changes nor the abort left a trace
  // in the file.
  EXPECT_EQ(ReadFile(FilePath()), committed);
  const std::vector<std::string> texts = LogTexts();
  EXPECT_THAT(texts, testing::Contains("Reverting in-memory configuration modifications due to abortion."));
  EXPECT_THAT(texts, testing::Contains("Persisting in-memory configuration modifications."));
  EXPECT_THAT(texts, testing::Contains("Configuration saved to " + FilePath().string()));
}

TEST_F(ConfigProcessorTest, AbortWithoutAReadableFileRestoresTheStartOfTheTransaction) {
  ConfigProcessor& processor = MakeProcessor();
  EXPECT_FALSE(processor.Load());
  // Set before the transaction and never saved, so no file can supply it. The abort has to restore
  // the state in memory at BeginTransaction, not an empty layer.
  config_->setString("before.transaction", "1");
  {
    auto transaction = ConfigProcessor::BeginTransaction(&processor);
    config_->setString("in.transaction", "1");
    config_->remove("before.transaction");
    transaction.Abort();
  }
  EXPECT_EQ(config_->getString("before.transaction"), "1");
  EXPECT_FALSE(config_->hasProperty("in.transaction"));
  EXPECT_FALSE(fs::exists(FilePath()));

  // The file went bad after it was loaded: the abort cannot read it back.
  ConfigProcessor::BeginTransaction(&processor).Commit();
  // Replaces the valid file behind the processor's back, while its layer in memory is still good.
  WriteFile(FilePath(), "{ broken");
  {
    auto transaction = ConfigProcessor::BeginTransaction(&processor);
    config_->setString("in.transaction", "2");
    transaction.Abort();
  }
  EXPECT_FALSE(config_->hasProperty("in.transaction"));
  EXPECT_EQ(config_->getString("before.transaction"), "1");
}

TEST_F(ConfigProcessorTest, MalformedOrUnreadableFileChangesNothing) {
  ConfigProcessor& processor = MakeProcessor();
  WriteFile(FilePath(), R"({"fs": {"cache": {"size": "3G"}}})");
  ASSERT_TRUE(processor.Load());
  // Discards the line about the successful load, so that each case below can expect exactly one.
  LogTexts();

  // A cut-off object, plain text, a trailing comma and an empty file.
  const std::string bad[] = {"{ \"fs\": ", "not json at all", "{\"a\": 1,}", ""};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    // Written afresh for every case, because a file that fails to parse is moved aside by Load.
    WriteFile(FilePath(), text);
    EXPECT_FALSE(processor.Load());
    const std::vector<std::string> texts = LogTexts();
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_THAT(texts[0], HasSubstr("Failed to load configuration: "));
    // The layer still holds the value from the last good load; a failed one does not empty it.
    EXPECT_EQ(config_->getString("fs.cache.size"), "3G");
  }

  // A directory where the file should be cannot be read.
  fs::remove(FilePath());
  // fs::remove reports a missing path by returning false, so clearing the name first works whether
  // or not the last bad file was moved away.
  fs::create_directory(FilePath());
  EXPECT_FALSE(processor.Load());
  EXPECT_EQ(config_->getString("fs.cache.size"), "3G");
  fs::remove(FilePath());

  // JSON that is not an object changes nothing: an array loads, and a bare
  // value is refused by the parser.
  WriteFile(FilePath(), "[1, 2]");
  EXPECT_TRUE(processor.Load());
  EXPECT_EQ(config_->getString("fs.cache.size"), "3G");
  for (const std::string text : {"\"text\"", "42"}) {
    WriteFile(FilePath(), text);
    processor.Load();
    EXPECT_EQ(config_->getString("fs.cache.size"), "3G");
  }
}

TEST_F(ConfigProcessorTest, ADamagedFileIsKeptAsideAndNeverOverwritten) {
  // Only the final closing brace is missing, so the user's settings are still legible in the kept
  // copy.
  const std::string damaged = R"({"fs": {"cache": {"size": "3G"}}, "user": "a@b.c")";
  WriteFile(FilePath(), damaged);
  ConfigProcessor& processor = MakeProcessor();
  EXPECT_FALSE(processor.Load());
  const std::vector<std::string> texts = LogTexts();
  // The parse error and the name of the kept file share a single log line.
  ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
  EXPECT_THAT(texts[0], HasSubstr("Failed to load configuration: "));
  EXPECT_THAT(texts[0], HasSubstr("The file was kept as " + FilePath().string() + ".damaged-"));
  // The commit that follows (the daemon's start makes one) writes a new file
  // and leaves the damaged one as it was.
  config_->setString("fs.cache.size", "2G");
  ConfigProcessor::BeginTransaction(&processor).Commit();
  std::vector<std::string> names = FilesIn(directory_);
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], "PythonOrvik.json");
  EXPECT_THAT(names[1], testing::StartsWith("PythonOrvik.json.damaged-"));
  EXPECT_EQ(ReadFile(directory_ / names[1]), damaged);
  EXPECT_NE(ReadFile(FilePath()).find("2G"), std::string::npos);

  // Damaged again in the same second: the first kept file stays as it was.
  WriteFile(FilePath(), "{ second");
  EXPECT_FALSE(processor.Load());
  EXPECT_FALSE(fs::exists(FilePath()));
  // Contents are compared, not names, as the end of a kept file's name is not known here. Two
  // entries show that the second damaged file got a name of its own.
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(directory_)) {
    kept.push_back(ReadFile(entry.path()));
  }
  EXPECT_THAT(kept, testing::UnorderedElementsAre(damaged, "{ second"));
}

TEST_F(ConfigProcessorTest, AReadOnlyConfigDirectoryIsRefusedAndItsFileKept) {
  SmallTmpfs disk;
  // Mounting needs privileges the test process may lack. A read-only mount is used because
  // permission bits alone do not stop a process running as root.
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "no right to mount a tmpfs";
  }
  const fs::path directory = disk.File("config");
  fs::create_directory(directory);
  // Has to be written before the disk turns read-only.
  WriteFile(directory / "PythonOrvik.json", "{ broken");
  ASSERT_TRUE(disk.MakeReadOnly());
  dictionary_->setString("configPath", directory.string());
  // Construction already fails, so Load is never reached with a damaged file that could not be
  // moved aside.
  EXPECT_THROW(MakeProcessor(), InitException);
  const std::vector<std::string> texts = LogTexts();
  ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
  EXPECT_THAT(texts[0], HasSubstr("The config directory " + directory.string()));
  EXPECT_THAT(texts[0], HasSubstr(" cannot be written: Read-only file system"));
  EXPECT_EQ(ReadFile(directory / "PythonOrvik.json"), "{ broken");
}

TEST_F(ConfigProcessorTest, EveryCommitRewritesTheWholeFileAtomically) {
  ConfigProcessor& processor = MakeProcessor();
  config_->setString("fs.cache.size", "2G");
  ConfigProcessor::BeginTransaction(&processor).Commit();
  const std::string saved = ReadFile(FilePath());

  // Edited behind our back: an empty commit writes the layer again.
  WriteFile(FilePath(), "{}");
  ::chmod(FilePath().c_str(), 0640);
  ConfigProcessor::BeginTransaction(&processor).Commit();
  // The commit writes the layer from memory and does not merge with the file: "{}" is replaced by
  // the full earlier text although nothing changed in between.
  EXPECT_EQ(ReadFile(FilePath()), saved);
  // The replacement is the owner's only again, and nothing else is left
  // beside it.
  EXPECT_EQ(fs::status(FilePath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A leftover temporary file from the replacement would show up here as a second name.
  EXPECT_THAT(FilesIn(directory_), testing::ElementsAre("PythonOrvik.json"));
}

// The file keeps the local REST secret: under the usual umask it is made
// readable by its owner only, and a file that was made wider is narrowed
// when it is written again.
TEST_F(ConfigProcessorTest, TheFileThatKeepsTheSecretIsTheOwnersOnlyAndStaysSo) {
  // The umask belongs to the whole process, so the old one, which ::umask returns, is put back on
  // every way out of the test. Under 022 a file requested with 0666 would come out as 0644,
  // readable by everyone, so the expected 0600 does not follow from the umask.
  struct UmaskScope {
    explicit UmaskScope(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved); }
    mode_t saved;
  } umaskScope(022);
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  const auto mode = [&] { return fs::status(FilePath()).permissions() & fs::perms::all; };

  ConfigProcessor& processor = MakeProcessor();
  config_->setString("restSecret", "the daemon's local REST secret");
  ConfigProcessor::BeginTransaction(&processor).Commit();
  ASSERT_TRUE(fs::exists(FilePath()));
  EXPECT_EQ(mode(), ownerOnly) << "a new file";

  // 0400 differs from the others: it lacks the owner's write bit, and the commit must still
  // succeed and end at 0600.
  for (const mode_t wider : {mode_t{0644}, mode_t{0666}, mode_t{0604}, mode_t{0400}}) {
    ASSERT_EQ(::chmod(FilePath().c_str(), wider), 0);
    // Gives each round a different value to save. The number prints in decimal, so mode 0644
    // becomes "420M".
    config_->setString("fs.cache.size", std::to_string(wider) + "M");
    ConfigProcessor::BeginTransaction(&processor).Commit();
    EXPECT_EQ(mode(), ownerOnly) << "rewritten over mode " << std::oct << wider;
    Poco::AutoPtr<Poco::Util::JSONConfiguration> file = new Poco::Util::JSONConfiguration(FilePath().string());
    EXPECT_EQ(file->getString("restSecret"), "the daemon's local REST secret");
  }
}

TEST_F(ConfigProcessorTest, FailedSaveKeepsTheOldFileAndEndsTheTransaction) {
  ConfigProcessor& processor = MakeProcessor();
  config_->setString("small", "1");
  ConfigProcessor::BeginTransaction(&processor).Commit();
  const std::string saved = ReadFile(FilePath());
  LogTexts();

  // A file-size limit makes the write fail half-way through.
  config_->setString("large", std::string(4096, 'x'));
  struct sigaction ignore {};
  struct sigaction previous {};
  // By default SIGXFSZ ends the process; when it is ignored, the write that exceeds the limit
  // fails with an error instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  // Lowers the soft limit and keeps the hard one, so the old value can be restored without
  // privileges. The limit applies to every file the process writes, so nothing that could return
  // early, such as an ASSERT, belongs between setting and restoring it.
  const rlimit small{1024, limit.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  { auto transaction = ConfigProcessor::BeginTransaction(&processor); }
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_EQ(ReadFile(FilePath()), saved);
  // The partly written replacement is gone as well, not just kept from taking the old file's
  // place.
  EXPECT_THAT(FilesIn(directory_), testing::ElementsAre("PythonOrvik.json"));
  const std::vector<std::string> texts = LogTexts();
  // The commit ran in a destructor, so the failure shows up in the log and not as an exception.
  EXPECT_THAT(texts, testing::Contains(HasSubstr("Failed to save configuration: ")));
  // The in-memory layer keeps the change, and the next commit saves it.
  EXPECT_EQ(config_->getString("large").size(), 4096u);
  // Begins without an exception, which shows that the failed save still ended its transaction.
  ConfigProcessor::BeginTransaction(&processor).Commit();
  Poco::AutoPtr<Poco::Util::JSONConfiguration> file = new Poco::Util::JSONConfiguration(FilePath().string());
  EXPECT_EQ(file->getString("large").size(), 4096u);
}

TEST_F(ConfigProcessorTest, DestroyingTheProcessorUnregistersTheLayer) {
  MakeProcessor();
  config_->setString("network.timeout", "120");
  EXPECT_EQ(config_->getString("network.timeout"), "120");
  processor_.reset();
  // The 120 was in the processor's layer and went with it, since it was never committed; the
  // dictionary's 60 shows again.
  EXPECT_EQ(config_->getString("network.timeout"), "60");
  // Values now go to the dictionary, the first writeable layer left.
  config_->setString("network.timeout", "61");
  EXPECT_EQ(dictionary_->getString("network.timeout"), "61");
}

}  // namespace
