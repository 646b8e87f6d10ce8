// The real kelsum client's start to its first read and its stop, each
// against the sum of its own steps' times in the same run: what the client
// adds around its steps (the work before the first of them, the waits
// between them) is the difference. The client runs an initialised kelsum of
// the newest format against the hub for tests, the web service for tests
// and s3rver, all set up once outside the timed region.
//
//   StartToFirstRead   Start, then the first read of a stored file through
//                      the facade: one item per start; step_ns is the sum
//                      of the start's steps (each from its progress report
//                      to the next one, the last to the end of the start)
//                      and of the read's own time, ratio the whole over it
//   Stop               Stop of a started client: one item per stop; step_ns
//                      is the sum of its steps, measured the same way from
//                      the stop's progress reports, ratio the whole over it
//   steps              the progress reports seen per start or stop
//
//   bench_KelsumClient
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "Common/Buffers/MutableBuffer.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "unit/KelsumClient/ClientFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelsum_client_test::Stage;

int64_t Nanoseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

const char kFile[] = "/notes.txt";
const std::string kText = "the first file of the kelsum";

/// When each progress report of one start or stop arrived.
class StepClock {
 public:
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }
  void Report() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(now);
  }
  /// The sum of the steps' own times: each from its report to the next,
  /// the last to `end`.
  int64_t Total(Clock::time_point end) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.empty() ? 0 : Nanoseconds(end - reports_.front());
  }
  int64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(reports_.size());
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> reports_;
};

/// The kelsum initialised, its root shared with the member and a file
/// stored; the client stopped.
class Runtime final : public kelsum_client_test::ClientFixture {
 public:
  Runtime() {
    if (!s3_.Ready()) {
      return;
    }
    // The first start finds the kelsum uninitialised: it stores what an
    // initialised one holds and starts again.
    try {
      client_->Start(Credentials(), {});
    } catch (const InvalidStateException&) {
    }
    InitialiseKelsum(s3_, "projects");
    GrantRootShare();
    client_->Stop();
    client_ = std::make_unique<FileSystemClient>(TimedSettings());
    client_->Start(Credentials(), {});
    FileSystemAspects& files = *client_->GetFileSystemAspects();
    const FileHandle handle = files.Create(kFile, {});
    files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(kText.data(), kText.size()),
                0);
    files.Close(handle);
    client_->Stop();
    ready_ = true;
  }
  void TestBody() override {}

  bool Ready() const { return ready_; }
  FileSystemClient& Client() { return *client_; }
  StepClock& Steps() { return steps_; }
  Auth::UserCredentials User() const { return Credentials(); }

  /// The first read of the stored file; false when it answered other bytes.
  bool ReadFile() {
    FileSystemAspects* files = client_->GetFileSystemAspects();
    if (files == nullptr) {
      return false;
    }
    const FileHandle handle = files->Open(kFile, DesiredAccess::kRead, {}, false);
    std::string bytes(kText.size() + 16, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    const size_t read = files->Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0);
    files->Close(handle);
    bytes.resize(read);
    return bytes == kText;
  }

 private:
  FileSystemClientSettings TimedSettings() {
    FileSystemClientSettings settings = Settings();
    settings.progressCallback = [this](Stage, const std::string&) { steps_.Report(); };
    return settings;
  }

  S3rverPeer s3_{ORVIK_S3RVER_LAUNCHER, {"projects"}};
  StepClock steps_;
  bool ready_ = false;
};

std::unique_ptr<Runtime> runtime;

Runtime* Shared(benchmark::State& state) {
  if (runtime == nullptr) {
    runtime = std::make_unique<Runtime>();
  }
  if (!runtime->Ready()) {
    state.SkipWithError("the S3 server is not installed (./dev deps)");
    return nullptr;
  }
  return runtime.get();
}

void SetCounters(benchmark::State& state, int64_t whole, int64_t steps, int64_t reports) {
  const auto count = static_cast<double>(state.iterations());
  state.counters["steps"] = static_cast<double>(reports) / count;
  state.counters["whole_ns"] = static_cast<double>(whole) / count;
  state.counters["step_ns"] = static_cast<double>(steps) / count;
  state.counters["ratio"] = steps != 0 ? static_cast<double>(whole) / static_cast<double>(steps) : 0;
  state.SetItemsProcessed(state.iterations());
}

void BM_StartToFirstRead(benchmark::State& state) {
  Runtime* kelsum = Shared(state);
  if (kelsum == nullptr) {
    return;
  }
  const Auth::UserCredentials user = kelsum->User();
  int64_t whole = 0;
  int64_t steps = 0;
  int64_t reports = 0;
  for (auto _ : state) {
    kelsum->Steps().Reset();
    const Clock::time_point start = Clock::now();
    kelsum->Client().Start(user, {});
    const Clock::time_point read = Clock::now();
    const bool same = kelsum->ReadFile();
    const Clock::time_point end = Clock::now();
    whole += Nanoseconds(end - start);
    steps += kelsum->Steps().Total(read) + Nanoseconds(end - read);
    reports += kelsum->Steps().Count();
    state.PauseTiming();
    kelsum->Client().Stop();
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("the first read answered other bytes than were stored");
      return;
    }
  }
  SetCounters(state, whole, steps, reports);
}
// Each start needs a stop outside the timed region; a fixed count keeps the run short.
BENCHMARK(BM_StartToFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Stop(benchmark::State& state) {
  Runtime* kelsum = Shared(state);
  if (kelsum == nullptr) {
    return;
  }
  const Auth::UserCredentials user = kelsum->User();
  int64_t whole = 0;
  int64_t steps = 0;
  int64_t reports = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kelsum->Client().Start(user, {});
    kelsum->Steps().Reset();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    kelsum->Client().Stop();
    const Clock::time_point end = Clock::now();
    whole += Nanoseconds(end - start);
    steps += kelsum->Steps().Total(end);
    reports += kelsum->Steps().Count();
  }
  SetCounters(state, whole, steps, reports);
}
BENCHMARK(BM_Stop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::RunBenchmarks(argc, argv, [] { runtime.reset(); });
}
