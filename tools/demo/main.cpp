// The main job of `./dev demo`: a file through the whole block path of two
// clients of one kelsum. It starts the S3 server of the tests and the hub
// for tests, writes a file of random bytes through the first client's file
// store (memory cache, compressor, crypto store, data cache, log store,
// scheduler, router, S3 store), writes it back and synchronises the
// metadata with the hub, reads it through the second client, which has a
// metadata store and a data cache of its own, and compares. It prints the
// sizes, the time of each step and the bucket's objects, and ends with a
// non-zero status on any difference or failure. The logging is configured
// first, from settings given as key=value arguments.
//
//   orvik-demo [fileSize=6MiB] [logLevel=debug] [logFormat=default|detailed|PATTERN-WITH-%]
//              [logger.Demo=trace] [configPath=DIR] [ephemeral=true]
//              [tlsCaCertificates="$(cat ca.pem)"]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/LoggersConfiguration.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/DataSizeParser.h"
#include "ConfigManager/CaCertificatesSetting.h"
#include "ConfigManager/LayeredLoggerSettings.h"
#include "FileStoreChain.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "TempDir.h"

namespace {

// Blocks of 1 MiB: a file of a few MiB spans several, and the last one is
// partly filled.
constexpr uint64_t kBlockSize = 1048576;
// The writes the file is made of, as an application writes a file.
constexpr uint64_t kWriteSize = 262144;
const FileId kFile(1, 1);

// The logging takes any other text as a line pattern; here a text without a
// single % field is much more likely a misspelt name than a pattern meant to
// print that text instead of every line.
void CheckLogFormat(const std::string& format) {
  if (format != "default" && format != "detailed" && format.find('%') == std::string::npos) {
    ORVIK_THROW(InvalidArgumentException("Unknown log format: use default, detailed or a pattern with % fields"),
                format);
  }
}

std::map<std::string, std::string> ParseArguments(int argc, char** argv) {
  std::map<std::string, std::string> settings = {
      // The stages' own warnings (of a hub for tests, a bucket that is new)
      // are not what the demo shows; logLevel=warning brings them back.
      {"logLevel", "error"},
      {"application.executableBaseName", "orvik-demo"},
      {"configPath", (std::filesystem::temp_directory_path() / "orvik-demo").string()},
      {"fileSize", "6MiB"},
  };
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto equals = argument.find('=');
    if (equals == std::string::npos) {
      ORVIK_THROW(InvalidArgumentException("Arguments are key=value settings"), argument);
    }
    if (equals == 0) {
      ORVIK_THROW(InvalidArgumentException("A setting needs a key before ="), argument);
    }
    settings[argument.substr(0, equals)] = argument.substr(equals + 1);
  }
  if (auto format = settings.find("logFormat"); format != settings.end()) {
    CheckLogFormat(format->second);
  }
  return settings;
}

std::string RandomBytes(uint64_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(std::random_device{}());
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// "12.3 ms (456.7 MiB/s)" for `bytes` moved in `ms`.
std::string Timing(double ms, uint64_t bytes) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << ms << " ms";
  if (bytes != 0 && ms > 0) {
    text << " (" << static_cast<double>(bytes) / 1048576.0 / (ms / 1000.0) << " MiB/s)";
  }
  return text.str();
}

/// The offset of the first byte that differs, or the shorter size.
uint64_t FirstDifference(const std::string& a, const std::string& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<uint64_t>(mismatch.first - a.begin());
}

/// Writes the file through one client and reads it through the other;
/// false on a difference.
bool RunChains(const Logger& logger, uint64_t fileSize) {
  chain_test::SetUpChainProcess(kBlockSize);
  const auto startPeers = Clock::now();
  chain_test::ChainPeers peers;
  if (!peers.Ready()) {
    ORVIK_THROW(InvalidStateException("The S3 server of the tests did not start: run ./dev deps"));
  }
  std::cout << "peers: S3 server on " << peers.Endpoint() << ", bucket " << peers.Bucket()
            << ", hub for tests, started in " << Timing(MillisecondsSince(startPeers), 0) << "\n";

  TempDir clients;
  const auto makeClient = [&](NodeId node) {
    chain_test::ChainOptions options;
    options.node = node;
    options.directory = clients.Path() / ("client" + std::to_string(node));
    options.cacheSizeMiB = static_cast<uint32_t>(std::max<uint64_t>(256, 2 * fileSize / 1048576));
    return std::make_unique<chain_test::FileStoreChain>(peers, options);
  };
  std::unique_ptr<chain_test::FileStoreChain> writer = makeClient(1);
  std::unique_ptr<chain_test::FileStoreChain> reader = makeClient(2);
  const SecureString key(32, 'd');
  const std::string content = RandomBytes(fileSize);
  std::cout << "file: " << fileSize << " bytes of random content, blocks of " << kBlockSize << " bytes\n";

  const auto startWrite = Clock::now();
  writer->Create(kFile);
  for (uint64_t offset = 0; offset < content.size(); offset += kWriteSize) {
    writer->Write(kFile, offset, content.substr(offset, kWriteSize), key);
  }
  const double writeMs = MillisecondsSince(startWrite);
  std::cout << "write: through client 1's file store into its data cache in " << Timing(writeMs, fileSize) << "\n";

  const auto startSync = Clock::now();
  writer->FlushToStorage();
  const double flushMs = MillisecondsSince(startSync);
  writer->Synchronize();
  reader->Synchronize();
  const double syncMs = MillisecondsSince(startSync);
  std::cout << "sync: data cache written back to the bucket in " << Timing(flushMs, fileSize)
            << ", metadata through the hub to client 2, " << Timing(syncMs, 0) << " in all\n";

  const auto startRead = Clock::now();
  FileMetadata metadata;
  if (!reader->Metadata(kFile, &metadata)) {
    ORVIK_THROW(InvalidStateException("Client 2 has no metadata of the file after the sync"));
  }
  const std::string read = reader->Read(kFile, 0, metadata.size, key);
  const double readMs = MillisecondsSince(startRead);
  std::cout << "read: " << read.size() << " bytes (size " << metadata.size << ") through client 2's file store, "
            << reader->BytesReadFromBucket() << " bytes from the bucket, in " << Timing(readMs, read.size()) << "\n";

  const std::vector<chain_test::FileStoreChain::Object> objects = reader->BucketObjects();
  uint64_t stored = 0;
  for (const chain_test::FileStoreChain::Object& object : objects) {
    stored += object.size;
  }
  std::cout << "bucket " << peers.Bucket() << ": " << objects.size() << " objects, " << stored << " bytes\n";
  for (const chain_test::FileStoreChain::Object& object : objects) {
    std::cout << "  " << std::setw(10) << object.size << "  " << object.key << "\n";
  }

  const bool same = read == content;
  if (same) {
    std::cout << "content: identical\n";
    ORVIK_LOG_NOTICE(logger, "Client 2 read the " << fileSize << " bytes client 1 wrote");
  } else {
    std::cout << "content: DIFFERENT, first at byte " << FirstDifference(content, read) << " (read " << read.size()
              << " of " << content.size() << " bytes)\n";
    ORVIK_LOG_ERROR(logger, "Client 2 read other bytes than client 1 wrote");
  }
  // The readers' chain first, then the writer's; the peers last.
  reader.reset();
  writer.reset();
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // Every line at once, in order with the log's lines.
  std::cout << std::unitbuf;
  try {
    auto values = ParseArguments(argc, argv);
    const std::filesystem::path configPath = values["configPath"];
    const bool ephemeral = values["ephemeral"] == "true";
    const std::string logFile = (configPath / (values["application.executableBaseName"] + ".log")).string();
    const uint64_t fileSize = DataSizeParser::ParseInternal(values["fileSize"], DataSizeParser::Mode::Auto);
    if (fileSize == 0) {
      ORVIK_THROW(InvalidArgumentException("The file needs at least one byte"), values["fileSize"]);
    }

    // The process configuration as a daemon has it: the arguments as its
    // writeable layer. Trust anchors first, then the loggers.
    Poco::AutoPtr<Poco::Util::MapConfiguration> arguments = new Poco::Util::MapConfiguration();
    for (const auto& [key, value] : values) {
      arguments->setString(key, value);
    }
    Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration = new Poco::Util::LayeredConfiguration();
    configuration->addWriteable(arguments, 0);

    auto& logging = LoggingSystem::Instance();
    logging.InitScreenLog();
    ApplyCaCertificatesSetting(*configuration);
    LoggersConfiguration loggers(std::make_shared<LayeredLoggerSettings>(*configuration), {}, logging,
                                 [](const std::string&) {});
    loggers.Apply();
    if (!ephemeral) {
      std::filesystem::create_directories(configPath);
      logging.InitFileLog(logFile, 10);
    }

    Logger demo("Demo");
    ORVIK_LOG_NOTICE(demo, "Demo started");
    ORVIK_LOG_DEBUG(demo, "Debug lines appear with logLevel=debug");
    std::cout << "program: " << CurrentExecutableVersion.versionFull << "\n";
    const bool same = RunChains(demo, fileSize);
    if (!ephemeral) {
      std::cout << "log file: " << logFile << "\n";
    }
    ORVIK_LOG_NOTICE(demo, "Demo finished");
    return same ? 0 : 1;
  } catch (...) {
    std::cerr << CurrentExceptionToString("demo failed: ", ExceptionDetails::Level::Detailed) << "\n";
    return 1;
  }
}
