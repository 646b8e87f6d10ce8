// orvik-test-hub: the hub for tests as a program.
//
//   orvik-test-hub --state DIR [--port N] [--kelsum ID]... [--key-stack N]
//                [--announced-key-stack N] [--kelsum-version N]
//                [--external-files N] [--file-lock-sweep MS]
//                [--file-lock-silence MS] [--file-lock-wait MS]
//                [--gc-retention MS] [--gc-marker-interval MS] [--object-store HOST:PORT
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
// on), which only the hub sets. A hub of a format below 7 hands each kelsum
// its RSA public key, as those formats' first clients need it: made on the
// first start and kept in STATE_DIR/hub-rsa-public.pem (the hub for tests
// opens nothing sealed for it, so the private half is not kept).
//
// Reads commands from standard input, one a line, and answers each on
// standard output, so that a test looks at the hub's own records past its
// clients:
//
//   records KELSUM   every record of the kelsum's application keys, deleted
//                    ones too, in key order, one line each: "record live KEY"
//                    or "record deleted KEY" (KEY as the tuple's text), then
//                    "end"
//   member-login PRINCIPAL LOGIN
//                    a kelsum token of the member of that principal id logs
//                    in as the kelsum user LOGIN from now on; answers "ok"
//
// A command it does not know, or one that fails, is answered with one line
// "error TEXT". The end of standard input ends the commands, not the hub.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Crypto/RSACryptoHelper.h"
#include "HubRecord.h"
#include "Platform/Unix/FileReplace.h"
#include "TestHub.h"

namespace {

void Answer(TestHub::Hub& hub, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  std::string kelsum;
  words >> command >> kelsum;
  if (command == "member-login") {
    std::string login;
    words >> login;
    if (kelsum.empty() || login.empty()) {
      std::cout << "error member-login needs a principal id and a login" << std::endl;
      return;
    }
    hub.SetMemberLogin(kelsum, login);
    std::cout << "ok" << std::endl;
    return;
  }
  if (command != "records" || kelsum.empty()) {
    std::cout << "error unknown command: " << line << std::endl;
    return;
  }
  try {
    std::ostringstream answer;
    for (const TestHub::HubRecord& record : hub.MetaStoreRecords(kelsum)) {
      answer << "record " << (record.live ? "live " : "deleted ") << ConstTuple(record.key.GetRange()) << "\n";
    }
    std::cout << answer.str() << "end" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
  }
}

// Until standard input ends or `stop` becomes readable. Raw reads: a
// buffered stream could hold a whole command that poll no longer sees.
void AnswerCommands(TestHub::Hub& hub, int stop) {
  std::string pending;
  std::array<char, 4096> chunk{};
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (watched[1].revents != 0) {
      return;
    }
    const ssize_t got = read(STDIN_FILENO, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    pending.append(chunk.data(), static_cast<size_t>(got));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty()) {
        Answer(hub, line);
      }
    }
  }
}

// The public half of the hub's RSA key pair of the state directory, made at
// the first ask.
std::string HubPublicKey(const boost::filesystem::path& stateDirectory, KelsumVersion version) {
  const boost::filesystem::path path = stateDirectory / "hub-rsa-public.pem";
  if (!boost::filesystem::exists(path)) {
    boost::filesystem::create_directories(stateDirectory);
    if (!ReplaceFileContents(path, CreateRSACryptoHelperWithNewKey(version)->ExportKeyPair().first)) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  std::ifstream in(path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Usage() {
  std::cerr
      << "usage: orvik-test-hub --state DIR [--port N] [--kelsum ID]... [--key-stack N] [--announced-key-stack N]"
         " [--kelsum-version N] [--external-files N] [--file-lock-sweep MS] [--file-lock-silence MS]"
         " [--publish-file-lock-silence 0|1]"
         " [--file-lock-wait MS] [--gc-retention MS] [--gc-marker-interval MS] [--object-store HOST:PORT --bucket "
         "NAME"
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
  bool olderFormat = false;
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
      } else if (argument == "--publish-file-lock-silence") {
        options.publishFileLockSilence = std::stoul(value) != 0;
      } else if (argument == "--file-lock-wait") {
        const std::chrono::milliseconds wait(std::stoull(value));
        options.fileLockingTiming = [wait] {
          FileLockingService::Timing timing = FileLockingService::Timing::Real();
          timing.firstRetry = wait;
          timing.retryWindow = wait;
          return timing;
        };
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
        olderFormat = version < KelsumVersion::V7;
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
  if (olderFormat) {
    options.serverPublicKeyPem = HubPublicKey(options.stateDirectory, GetKelsumContext().GetKelsumVersion());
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
    std::array<int, 2> stop{};
    if (pipe(stop.data()) != 0) {
      throw std::runtime_error("no pipe for the commands' end");
    }
    std::thread commands(AnswerCommands, std::ref(hub), stop[0]);
    sigwait(&stopSignals, &signal);
    // The hub outlives every command it answers.
    static_cast<void>(write(stop[1], "x", 1));
    commands.join();
    close(stop[0]);
    close(stop[1]);
  } catch (const std::exception& e) {
    std::cerr << "orvik-test-hub: " << e.what() << std::endl;
    return EXIT_FAILURE;
  }
  std::cout << "orvik-test-hub stopped" << std::endl;
  return EXIT_SUCCESS;
}
