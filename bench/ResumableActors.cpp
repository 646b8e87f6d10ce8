// Costs of resumable actors: the bare stack switch, a call parking and
// resuming through its own mailbox, and an awaited call between two actors.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/context/detail/fcontext.hpp>

#include "BenchSupport.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/MethodCallMessage.h"
#include "Actors/PromiseMessage.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHost.h"
#include "Actors/StackContext.h"
#include "Actors/ThreadPoolDispatcher.h"

namespace {

namespace fcontext = boost::context::detail;

// ---- The bare switch ----------------------------------------------------------

void Bouncer(fcontext::transfer_t transfer) {
  for (;;) {
    transfer = fcontext::jump_fcontext(transfer.fctx, nullptr);
  }
}

// One iteration: onto a pooled stack and back (two jumps).
void BM_StackSwitchRoundTrip(benchmark::State& state) {
  StackContext* stack = StackContext::Allocate();
  fcontext::fcontext_t context = fcontext::make_fcontext(stack->GetTop(), stack->GetSize(), &Bouncer);
  for (auto _ : state) {
    context = fcontext::jump_fcontext(context, nullptr).fctx;
  }
  // The bouncer's frame holds nothing; the stack can go back as it is.
  StackContext::Release(stack);
}
BENCHMARK(BM_StackSwitchRoundTrip);

// ---- Actors ---------------------------------------------------------------------

/// Answers Ping queries on its own resumable stack.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual int Ping(int value) = 0;
};

class Runner;

/// A message whose function runs as a call of the runner.
class Job final : public Message {
 public:
  explicit Job(std::function<void(Runner&)> function) : function(std::move(function)) {}
  std::function<void(Runner&)> function;
};

class Runner : public ResumableActor, public Pinger {
 public:
  int Ping(int value) override { return value + 1; }

  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* job = dynamic_cast<Job*>(message.get())) {
      job->function(*this);
      return;
    }
    if (auto* query = dynamic_cast<QueryBase*>(message.get())) {
      query->Complete(dynamic_cast<MethodCall<Pinger>*>(query->GetMessage())->Invoke(this));
    }
  }
};

struct Actors {
  // `workers` 0: as many as the client process runs.
  explicit Actors(uint32_t workers)
      : system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(
            workers != 0 ? workers : DispatcherWorkerCount(bench_support::UsableCpus()))) {
    caller = system.CreateActorOf(system.GetDispatcher(), "Caller", [] { return new Runner(); });
    callee = system.CreateActorOf(system.GetDispatcher(), "Callee", [] { return new Runner(); });
  }
  ~Actors() { system.Stop(std::chrono::seconds(30)); }

  // Runs `batch` rounds of `round` inside one call of the caller and waits
  // for them; the trigger's cost is spread over the batch.
  void RunBatch(int64_t batch, const std::function<void(Runner&)>& round) {
    std::promise<void> done;
    caller->Tell(std::make_unique<Job>([&](Runner& self) {
                   for (int64_t i = 0; i < batch; ++i) {
                     round(self);
                   }
                   done.set_value();
                 }),
                 nullptr);
    done.get_future().wait();
  }

  ActorSystem system;
  ActorRef caller;
  ActorRef callee;
};

constexpr int64_t kBatch = 1000;

// One iteration: the caller awaits a call on the other actor (query out,
// promise back, park and resume). Argument: the number of workers (0: the
// client's count); with one worker no thread hand-over takes part.
void BM_AwaitedCallRoundTrip(benchmark::State& state) {
  Actors actors(static_cast<uint32_t>(state.range(0)));
  int value = 0;
  while (state.KeepRunningBatch(kBatch)) {
    actors.RunBatch(kBatch, [&](Runner& self) { value = AwaitCall(self, 0, actors.callee, &Pinger::Ping, value); });
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_AwaitedCallRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// One iteration: a call parks on a future whose promise it has told to its
// own actor, and resumes when the host delivers it.
void BM_ParkAndResumeThroughOwnMailbox(benchmark::State& state) {
  Actors actors(static_cast<uint32_t>(state.range(0)));
  while (state.KeepRunningBatch(kBatch)) {
    actors.RunBatch(kBatch, [](Runner& self) {
      auto future = std::make_shared<Future<void>>();
      future->SetResult(nullptr);
      self.GetSelf().lock()->Tell(std::make_unique<PromiseMessage>(0, future), nullptr);
      future->Get(self);
    });
  }
}
BENCHMARK(BM_ParkAndResumeThroughOwnMailbox)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
