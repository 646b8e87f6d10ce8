// The main job of `./dev demo`: exercises the foundation end to end. It
// configures the logging from settings given as key=value arguments, writes
// log lines, LZ4-compresses a file and restores it, and prints tuple, version
// and size texts.
//
//   orvik-demo [logLevel=debug] [logFormat=default|detailed|PATTERN-WITH-%]
//              [logger.Demo/Lz4=trace]
//              [configPath=DIR] [ephemeral=true] [file=PATH]
//              [tlsCaCertificates="$(cat ca.pem)"]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/BasicTypes/Version.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"
#include "Common/LoggersConfiguration.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Utils/DataSizeParser.h"
#include "Common/Utils/Lz4Compressor.h"
#include "Common/Utils/TextUtils.h"
#include "ConfigManager/CaCertificatesSetting.h"
#include "ConfigManager/LayeredLoggerSettings.h"

namespace {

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
      {"logLevel", "info"},
      {"application.executableBaseName", "orvik-demo"},
      {"configPath", (std::filesystem::temp_directory_path() / "orvik-demo").string()},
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

std::string MakeSampleText() {
  std::ostringstream text;
  for (int line = 0; line < 20000; ++line) {
    text << "block " << line << " of the sample file, compressed and restored by the demo\n";
  }
  return text.str();
}

void CompressFile(const Logger& logger, const std::filesystem::path& source) {
  std::ifstream in(source, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    ORVIK_THROW(IoException("Cannot read file"), source);
  }

  Lz4Compressor compressor;
  Buffer input(content.data(), content.size());
  // The raw block format needs room for incompressible input.
  MutableBuffer compressed(content.size() + content.size() / 255 + 16);
  MemRange packed = compressor.Compress(input, &compressed);
  if (!content.empty() && packed.Size() == 0) {
    ORVIK_THROW(CompressionException("Compression failed"));
  }

  MutableBuffer restored(content.size());
  MemRange unpacked = compressor.Decompress(Buffer(packed), &restored);
  const bool same = unpacked.Size() == content.size() && std::equal(content.begin(), content.end(), unpacked.Data());
  ORVIK_LOG_INFO(logger, "Compressed " << source.filename().string() << " with " << compressor.GetDescription()
                                       << ": " << content.size() << " -> " << packed.Size() << " bytes, restored "
                                       << (same ? "intact" : "DIFFERENT"));
  std::cout << "lz4: " << source << " " << content.size() << " -> " << packed.Size() << " bytes, round trip "
            << (same ? "ok" : "FAILED") << "\n";
  if (!same) {
    ORVIK_THROW(CompressionException("Round trip changed the data"));
  }
}

void PrintTexts() {
  Tuple key;
  key.Append(TupleElement(std::string("dir"))).Append(TupleElement(uint64_t{42}));
  key.AppendCompact(TupleElement(Version(7, 1001)));
  std::cout << "tuple: " << key << " (" << key.DataSize() << " bytes)\n";

  Version parsed = Version::FromString("3:123456");
  std::cout << "version: " << parsed << ", nil " << Version::Nil << ", root file id " << FileId::Root() << "\n";
  std::cout << "program: " << CurrentExecutableVersion.versionFull << "\n";
  for (const char* size : {"64KiB", "10MB", "1.5G"}) {
    try {
      const uint64_t bytes = DataSizeParser::ParseInternal(size, DataSizeParser::Mode::Auto);
      std::cout << "size " << size << " = " << bytes << " bytes\n";
    } catch (const std::exception& e) {
      std::cout << "size " << size << " refused: " << GetOriginalExceptionMessage(e) << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto values = ParseArguments(argc, argv);
    const std::filesystem::path configPath = values["configPath"];
    const std::string sampleFile = values.count("file") ? values["file"] : "";
    const bool ephemeral = values["ephemeral"] == "true";
    const std::string logFile = (configPath / (values["application.executableBaseName"] + ".log")).string();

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
    Logger lz4(demo, "Lz4");
    ORVIK_LOG_NOTICE(demo, "Demo started");
    ORVIK_LOG_DEBUG(demo, "Debug lines appear with logLevel=debug");
    ORVIK_LOG_TRACE(lz4, "Trace lines of Demo.Lz4 appear with logger.Demo/Lz4=trace");

    std::filesystem::path source = sampleFile;
    if (source.empty()) {
      source = configPath / "sample.txt";
      std::filesystem::create_directories(configPath);
      std::ofstream(source, std::ios::binary) << MakeSampleText();
    }
    CompressFile(lz4, source);
    PrintTexts();
    if (!ephemeral) {
      std::cout << "log file: " << logFile << "\n";
    }
    ORVIK_LOG_NOTICE(demo, "Demo finished");
    return 0;
  } catch (...) {
    std::cerr << CurrentExceptionToString("demo failed: ", ExceptionDetails::Level::Detailed) << "\n";
    return 1;
  }
}
