// The audit side of the file-system actor's chain: the started actor
// "FileSystem" of a real kelsum client (hub for tests, LMDB, S3 server), and
// a resumable actor "Auditor" beside it in the client's actor system, so
// that the audit helpers run both as the auditor runs them (awaiting inside
// its calls) and from the test's own thread (blocking).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "FileStoreChain.h"
#include "FileSystemActorChain.h"
#include "ResumableTestSupport.h"
#include "TestDeadline.h"

namespace audit_test {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

class AuditFsChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    ActorSystem& system = fs_.First().Chain().System();
    auditor_ = system.CreateActorOf(system.GetDispatcher(), "Auditor", resumable_test::BuildResumable());
  }

  void TearDown() override {
    if (auditor_ != nullptr) {
      fs_.First().Chain().System().StopActor(std::exchange(auditor_, nullptr), test_support::kDeadline);
    }
  }

  ActorRef FileSystemOf() { return fs_.First().Actor(); }

  /// Runs the function as one call of the auditor and hands back its result
  /// or rethrows what it threw.
  template <typename F>
  auto InAuditor(F&& function) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::promise<R> result;
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) {
      try {
        if constexpr (std::is_void_v<R>) {
          function();
          result.set_value();
        } else {
          result.set_value(function());
        }
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    });
    return result.get_future().get();
  }

  /// The reserved audit directory, made as the kelsum makes it: a directory
  /// of that name in the root takes the reserved id.
  void MakeAuditDir(FsClient& client) { client.Close(client.CreateDir("/.orvik_audit")); }

  void MakeDirs(FsClient& client, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
      client.Close(client.CreateDir(path));
    }
  }

  FileSystemActorChain fs_;
  ActorRef auditor_;
};

}  // namespace audit_test
