// orvik-test-hub: the hub for tests as a program.
//
//   orvik-test-hub --state DIR [--port N] [--kelsum ID]... [--key-stack N]
//                [--announced-key-stack N] [--kelsum-version N]
//                [--external-files N] [--file-lock-sweep MS]
//                [--file-lock-silence MS] [--gc-retention MS]
//                [--gc-marker-interval MS] [--object-store HOST:PORT
//                --bucket NAME --object-store-key ID:SECRET
//                [--object-prefix P]] [--layout-gc-period MS]
//
// Prints one line "orvik-test-hub listening on 127.0.0.1:<port>" once it
// serves, and the path of the CA certificate clients must trust; stops
// cleanly on SIGTERM or SIGINT. `--kelsum-version` makes the process serve
// the clients of that kelsum format as a hub inside their own process would:
// its key stack decides how times are written and read.
// `--announced-key-stack` is what the metadata stores answer "GetVersion"
// with, while the services still check clients against `--key-stack`.
// `--external-files` is each kelsum's "FileSystem.ExternalFilesEnabled" (1
// on), which only the hub sets.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "TestHub.h"

namespace {

int Usage() {
  std::cerr
      << "usage: orvik-test-hub --state DIR [--port N] [--kelsum ID]... [--key-stack N] [--announced-key-stack N]"
         " [--kelsum-version N] [--external-files N] [--file-lock-sweep MS] [--file-lock-silence MS]"
         " [--gc-retention MS] [--gc-marker-interval MS] [--object-store HOST:PORT --bucket NAME"
         " --object-store-key ID:SECRET [--object-prefix P]] [--layout-gc-period MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TestHub::HubOptions options;
  options.fileLockSweepPeriodMs = 5000;
  options.fileLockSilencePeriodMs = 30000;
  options.gcRetentionPeriodMs = 432000000;
  options.gcMarkerIntervalMs = 21600000;
  options.layoutGcPeriodMs = 3600000;
  TestHub::HubOptions::BucketOptions bucket;
  // A number that does not parse is a usage error, not a crash.
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (i + 1 >= argc) {
        return Usage();
      }
      const std::string value = argv[++i];
      if (argument == "--state") {
        options.stateDirectory = value;
      } else if (argument == "--port") {
        options.port = static_cast<uint16_t>(std::stoul(value));
      } else if (argument == "--kelsum") {
        options.kelsums.push_back(value);
      } else if (argument == "--key-stack") {
        options.keyStackVersion = static_cast<KeyStackVersion>(std::stoul(value));
      } else if (argument == "--announced-key-stack") {
        options.announcedKeyStackVersion = static_cast<KeyStackVersion>(std::stoul(value));
      } else if (argument == "--external-files") {
        options.externalFilesSwitch = static_cast<uint32_t>(std::stoul(value));
      } else if (argument == "--file-lock-sweep") {
        options.fileLockSweepPeriodMs = std::stoull(value);
      } else if (argument == "--file-lock-silence") {
        options.fileLockSilencePeriodMs = std::stoull(value);
      } else if (argument == "--gc-retention") {
        options.gcRetentionPeriodMs = std::stoull(value);
      } else if (argument == "--gc-marker-interval") {
        options.gcMarkerIntervalMs = std::stoull(value);
      } else if (argument == "--layout-gc-period") {
        options.layoutGcPeriodMs = std::stoull(value);
      } else if (argument == "--object-store") {
        bucket.endpoint = value;
      } else if (argument == "--bucket") {
        bucket.bucket = value;
      } else if (argument == "--object-prefix") {
        bucket.objectPrefix = value;
      } else if (argument == "--object-store-key") {
        const size_t colon = value.find(':');
        if (colon == std::string::npos) {
          return Usage();
        }
        bucket.accessKeyId = value.substr(0, colon);
        bucket.secretKey = value.substr(colon + 1);
      } else if (argument == "--kelsum-version") {
        const KelsumVersion version(static_cast<uint16_t>(std::stoul(value)));
        GetKelsumContext() = KelsumContext(version);
        CurrentKeyStackVersion() = MakeKeyStackVersion(version);
      } else {
        return Usage();
      }
    }
  } catch (const std::logic_error&) {
    return Usage();
  }
  if (options.stateDirectory.empty()) {
    return Usage();
  }
  if (!bucket.endpoint.empty() || !bucket.bucket.empty() || !bucket.accessKeyId.empty()) {
    if (bucket.endpoint.empty() || bucket.bucket.empty() || bucket.accessKeyId.empty()) {
      return Usage();
    }
    options.objectStore = bucket;
  }

  // Taken by sigwait below, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int signal = 0;
  try {
    TestHub::Hub hub(options);
    std::cout << "orvik-test-hub listening on 127.0.0.1:" << hub.Port() << "\n"
              << "CA certificate: " << (options.stateDirectory / "hub-ca.pem").string() << std::endl;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "orvik-test-hub: " << e.what() << std::endl;
    return EXIT_FAILURE;
  }
  std::cout << "orvik-test-hub stopped" << std::endl;
  return EXIT_SUCCESS;
}
