// Message rates and latencies of the actor runtime, next to the raw cost of
// handing work on through Boost.Asio (two sleeping threads, one thread) and
// between two spinning threads.
//
// Each benchmark iteration runs a batch entirely inside the runtime (or the
// two Asio threads) and waits for its end once, so the per-iteration hand-off
// from the benchmark thread is spread over the batch.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <sched.h>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "BenchSupport.h"
#include "CpuContention.h"
#include "Actors/Actor.h"
#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Utils/SpinLock.h"

namespace {

constexpr int kRoundTrips = 1000;
// Round trips of one batch of the hop benchmarks below. An actor batch
// starts and ends with a hand-off between threads (the benchmark thread's
// first Tell, the promise back to it), some 20 to 60 microseconds together
// on a virtual machine; over 1,000 round trips they were about a quarter of
// what was timed, and made a hop look a third dearer against a same-thread
// Asio post than it is. Over 10,000 they weigh a few per cent.
constexpr int kBatchRoundTrips = 10 * kRoundTrips;
// Round trips of each pair (or loop) in one batch of the scaling
// benchmarks. A batch of several pairs starts with one sleeping worker woken
// per pair, in turn: 100 to 300 microseconds on a virtual machine before the
// last pair makes its first hop. Over 10,000 round trips (half a millisecond
// to a pair) that start was a fifth to a quarter of the batch, and the 8
// pairs' throughput measured their start as much as their running; over
// 100,000 it weighs a few per cent. Their Asio baselines run the same length.
constexpr int kPairBatchRoundTrips = 10 * kBatchRoundTrips;
constexpr int kStream = 100000;

using ClientDispatcher = ThreadPoolDispatcher<PriorityMailbox, ClientThreading>;

uint32_t Workers() { return DispatcherWorkerCount(bench_support::UsableCpus()); }

// One actor system for the whole run, as in the client process.
ActorSystem& System() {
  static ActorSystem* system = new ActorSystem(std::make_unique<ClientDispatcher>(Workers()));
  return *system;
}

std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(++counter);
}

class CountMessage : public Message {
 public:
  explicit CountMessage(int remaining) : remaining(remaining) {}
  int remaining;
};

// A count on a cache line of its own: each hop writes the message, and the
// messages of pairs that run side by side must not share a line.
class alignas(64) LoneCountMessage final : public CountMessage {
 public:
  using CountMessage::CountMessage;
};

class DoneMessage final : public Message {
 public:
  explicit DoneMessage(std::promise<void>* done) : done(done) {}
  std::promise<void>* done;
};

// ---- Raw baseline: two threads, one io_context each, posting back and forth.

struct AsioThread {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  ~AsioThread() {
    work.reset();
    context.stop();
    thread.join();
  }
};

void Bounce(AsioThread& here, AsioThread& there, int remaining, std::promise<void>* done) {
  if (remaining == 0) {
    done->set_value();
    return;
  }
  boost::asio::post(there.context, [&here, &there, remaining, done] { Bounce(there, here, remaining - 1, done); });
}

void BM_AsioPostPingPong(benchmark::State& state) {
  AsioThread ping;
  AsioThread pong;
  for (auto _ : state) {
    std::promise<void> done;
    boost::asio::post(ping.context, [&] { Bounce(ping, pong, 2 * kRoundTrips, &done); });
    done.get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_AsioPostPingPong)->UseRealTime();

// Hops posted on one io_context by the thread that runs it: the cost of a queued hand-off without any thread
// wake-up, the floor an actor hop between two actors served by one worker can approach.
struct SameThreadHop {
  boost::asio::io_context* context;
  int* remaining;
  void operator()() const {
    if (--*remaining > 0) {
      boost::asio::post(*context, *this);
    }
  }
};

void BM_AsioPostSameThread(benchmark::State& state) {
  boost::asio::io_context context(1);
  for (auto _ : state) {
    int remaining = 2 * kBatchRoundTrips;
    boost::asio::post(context, SameThreadHop{&context, &remaining});
    context.restart();
    context.run();
  }
  state.SetItemsProcessed(state.iterations() * kBatchRoundTrips);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_AsioPostSameThread)->UseRealTime();
// The same on 1 and 8 threads at once, each with a context of its own: how far
// this machine lets independent hop loops scale, the ceiling for actor pairs.
BENCHMARK(BM_AsioPostSameThread)->Name("BM_AsioPostSameThreadParallel")->Threads(1)->Threads(8)->UseRealTime();

// Range: loops. Each loop runs hops like BM_AsioPostSameThread's on an
// io_context of its own, on a thread of its own that spins while it waits;
// the benchmark thread hands every loop a batch as long as a pair's batch in
// BM_ActorPingPongPairs and waits until all of them are done. Like the pairs,
// each batch lasts as long as its slowest loop, which on a busy machine costs
// more than the independent loops of BM_AsioPostSameThreadParallel show: this
// is the ceiling to set the pairs' scaling against.
void BM_AsioLoopsInBatches(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  constexpr int kHops = 2 * kPairBatchRoundTrips;
  std::atomic<int> batches{0};  // batches handed over; -1 stops the loops
  std::atomic<int> unfinished{0};
  std::vector<std::thread> threads;
  for (int l = 0; l < loops; ++l) {
    threads.emplace_back([&batches, &unfinished] {
      boost::asio::io_context context(1);
      int seen = 0;
      for (;;) {
        int asked;
        while ((asked = batches.load(std::memory_order_acquire)) == seen) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        if (asked < 0) {
          return;
        }
        seen = asked;
        int remaining = kHops;
        boost::asio::post(context, SameThreadHop{&context, &remaining});
        context.restart();
        context.run();
        unfinished.fetch_sub(1, std::memory_order_release);
      }
    });
  }
  int handedOver = 0;
  for (auto _ : state) {
    unfinished.store(loops, std::memory_order_relaxed);
    batches.store(++handedOver, std::memory_order_release);
    while (unfinished.load(std::memory_order_acquire) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  batches.store(-1, std::memory_order_release);
  for (auto& thread : threads) {
    thread.join();
  }
  state.SetItemsProcessed(state.iterations() * loops * kHops / 2);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_AsioLoopsInBatches)->Arg(1)->Arg(8)->UseRealTime();

// A hop on an io_context that another thread runs; the last one keeps the
// batch's promise.
struct CountedHop {
  boost::asio::io_context* context;
  int* remaining;
  std::promise<void>* done;
  void operator()() const {
    if (--*remaining > 0) {
      boost::asio::post(*context, *this);
      return;
    }
    done->set_value();
  }
};

// Range: loops. The batches of BM_AsioLoopsInBatches, but each loop's thread
// sleeps in its io_context between batches and the benchmark thread sleeps
// on the loops' futures, as idle workers and the benchmark thread of
// BM_ActorPingPongPairs do: the same ceiling with the wake-ups that a batch
// of actor pairs pays too. Its distance to BM_AsioLoopsInBatches is what
// sleeping between batches costs.
void BM_AsioSleepingLoopsInBatches(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  constexpr int kHops = 2 * kPairBatchRoundTrips;
  // Counts on lines of their own, as the loops write them with every hop.
  struct alignas(64) Count {
    int remaining = 0;
  };
  // One thread runs each context, told so as BM_AsioPostSameThread's is:
  // a hop posted by that thread goes to that thread's own queue.
  struct Loop {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    ~Loop() {
      work.reset();
      context.stop();
      thread.join();
    }
  };
  std::vector<std::unique_ptr<Loop>> threads;
  for (int l = 0; l < loops; ++l) {
    threads.push_back(std::make_unique<Loop>());
  }
  std::vector<Count> counts(loops);
  for (auto _ : state) {
    std::vector<std::promise<void>> done(loops);
    for (int l = 0; l < loops; ++l) {
      counts[l].remaining = kHops;
      boost::asio::post(threads[l]->context, CountedHop{&threads[l]->context, &counts[l].remaining, &done[l]});
    }
    for (auto& promise : done) {
      promise.get_future().wait();
    }
  }
  state.SetItemsProcessed(state.iterations() * loops * kHops / 2);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_AsioSleepingLoopsInBatches)->Arg(1)->Arg(8)->UseRealTime();

// Two threads that hand a counter back and forth through one atomic, each
// spinning while it waits: the cost of a cross-core hand-off when nobody
// sleeps, the floor for actors on two spinning workers.
void BM_SpinningThreadsPingPong(benchmark::State& state) {
  std::atomic<int> turn{0};  // even: ping's move, odd: pong's move; -1 stops
  std::thread pong([&turn] {
    int seen = 1;
    for (;;) {
      int value;
      while ((value = turn.load(std::memory_order_acquire)) != seen) {
        if (value < 0) {
          return;
        }
      }
      turn.store(seen + 1, std::memory_order_release);
      seen += 2;
    }
  });
  int next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      turn.store(next + 1, std::memory_order_release);
      while (turn.load(std::memory_order_acquire) != next + 2) {
      }
      next += 2;
    }
  }
  turn.store(-1, std::memory_order_release);
  pong.join();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_SpinningThreadsPingPong)->UseRealTime();

// ---- Two plain actors answering each other's messages.

// The promise to keep is set before the first message of a run is told, so
// the hop itself carries no test of the message's type: the Asio handler
// above has none either.
class Player : public Actor {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    auto& count = static_cast<CountMessage&>(*message);
    if (count.remaining == 0) {
      finish->set_value();
      return;
    }
    --count.remaining;
    partner->Tell(std::move(message), GetHost());  // the same message goes back
  }
  ActorRef partner;
  std::promise<void>* finish = nullptr;
};

void BM_ActorMessagePingPong(benchmark::State& state) {
  ActorSystem& system = System();
  Player* players[2] = {new Player(), new Player()};
  ActorRef ping = system.CreateActorOf(system.GetDispatcher(), UniqueName("Ping"), [&] { return players[0]; });
  ActorRef pong = system.CreateActorOf(system.GetDispatcher(), UniqueName("Pong"), [&] { return players[1]; });
  players[0]->partner = pong;
  players[1]->partner = ping;
  for (auto _ : state) {
    std::promise<void> done;
    // Published to both players by the Tell below (and to the partner by
    // the first hop).
    players[0]->finish = &done;
    players[1]->finish = &done;
    ping->Tell(std::make_unique<CountMessage>(2 * kBatchRoundTrips), nullptr);
    done.get_future().wait();
  }
  players[0]->partner.reset();
  players[1]->partner.reset();
  system.StopActor(ping, std::chrono::seconds(30));
  system.StopActor(pong, std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations() * kBatchRoundTrips);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_ActorMessagePingPong)->UseRealTime();

// When a pair's first and last hop ran, on a line of its own since the
// pairs write theirs at the same time.
struct alignas(64) PairTimes {
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
};

// A player that notes when its pair's exchange began and ended.
class TimedPlayer final : public Player {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    const int remaining = static_cast<CountMessage&>(*message).remaining;
    if (remaining == 2 * kPairBatchRoundTrips) {
      times->first = std::chrono::steady_clock::now();
    } else if (remaining == 0) {
      times->last = std::chrono::steady_clock::now();
    }
    Player::OnReceive(std::move(message));
  }
  PairTimes* times = nullptr;
};

// Runs batches of `pairs` pairs of `PlayerType`, each pair passing its own
// message back and forth at the same time as the others. `onBatch` gets the
// players and the batch's start before the first message is told, and once
// more after the batch.
template <typename PlayerType, typename OnBatch>
void RunPairs(benchmark::State& state, int pairs, OnBatch onBatch) {
  ActorSystem& system = System();
  std::vector<PlayerType*> players;
  std::vector<ActorRef> refs;
  for (int i = 0; i < 2 * pairs; ++i) {
    PlayerType* player = new PlayerType();
    players.push_back(player);
    refs.push_back(
        system.CreateActorOf(system.GetDispatcher(), UniqueName("PairPlayer"), [player] { return player; }));
  }
  for (int p = 0; p < pairs; ++p) {
    players[2 * p]->partner = refs[2 * p + 1];
    players[2 * p + 1]->partner = refs[2 * p];
  }
  for (auto _ : state) {
    std::vector<std::promise<void>> done(pairs);
    for (int p = 0; p < pairs; ++p) {
      players[2 * p]->finish = &done[p];
      players[2 * p + 1]->finish = &done[p];
    }
    const auto start = std::chrono::steady_clock::now();
    onBatch(players, start, false);
    for (int p = 0; p < pairs; ++p) {
      refs[2 * p]->Tell(std::make_unique<LoneCountMessage>(2 * kPairBatchRoundTrips), nullptr);
    }
    for (auto& promise : done) {
      promise.get_future().wait();
    }
    onBatch(players, start, true);
  }
  for (PlayerType* player : players) {
    player->partner.reset();
  }
  for (const ActorRef& ref : refs) {
    system.StopActor(ref, std::chrono::seconds(30));
  }
  state.SetItemsProcessed(state.iterations() * pairs * kPairBatchRoundTrips);
  state.SetLabel("items = round trips");
}

// Range: pairs of players; items are round trips of all pairs. With the
// pairs on workers of their own, the throughput grows with the pairs unless
// they share a line or a lock.
void BM_ActorPingPongPairs(benchmark::State& state) {
  RunPairs<Player>(state, static_cast<int>(state.range(0)),
                   [](const std::vector<Player*>&, std::chrono::steady_clock::time_point, bool) {});
}
BENCHMARK(BM_ActorPingPongPairs)->Arg(1)->Arg(8)->UseRealTime();

// The same batches, timed per pair: where a batch of BM_ActorPingPongPairs/8
// loses against /1. last_start_us is how long after the batch began its last
// pair made its first hop (the wake-ups of sleeping workers), run_us how long
// a pair took from its first hop to its last, on average, and run_max_us the
// same for the slowest pair of the batch, on average (pairs that shared a
// worker or moved between workers).
void BM_ActorPingPongPairsTimed(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  std::vector<PairTimes> times(pairs);
  double lastStart = 0;
  double run = 0;
  double runMax = 0;
  const auto micros = [](std::chrono::steady_clock::duration span) {
    return std::chrono::duration<double, std::micro>(span).count();
  };
  RunPairs<TimedPlayer>(
      state, pairs,
      [&](const std::vector<TimedPlayer*>& players, std::chrono::steady_clock::time_point start, bool ended) {
        if (!ended) {
          for (size_t i = 0; i < players.size(); ++i) {
            players[i]->times = &times[i / 2];
          }
          return;
        }
        double latest = 0;
        double slowest = 0;
        for (const PairTimes& pair : times) {
          latest = std::max(latest, micros(pair.first - start));
          slowest = std::max(slowest, micros(pair.last - pair.first));
          run += micros(pair.last - pair.first) / pairs;
        }
        lastStart += latest;
        runMax += slowest;
      });
  const double batches = static_cast<double>(state.iterations());
  state.counters["last_start_us"] = lastStart / batches;
  state.counters["run_us"] = run / batches;
  state.counters["run_max_us"] = runMax / batches;
}
BENCHMARK(BM_ActorPingPongPairsTimed)->Arg(1)->Arg(8)->UseRealTime();

// ---- A typed call and its answer: query, promise, future, parked stack.

class Echo {
 public:
  virtual ~Echo() = default;
  virtual int Ping(int value) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual int Run(ActorRef target, int calls) = 0;
};

class EchoActor : public CallableActor<Echo> {
 public:
  int Ping(int value) override { return value + 1; }
};

class DriverActor : public CallableActor<Driver> {
 public:
  int Run(ActorRef target, int calls) override {
    int sum = 0;
    for (int i = 0; i < calls; ++i) {
      sum += AwaitCall(*this, 0, target, &Echo::Ping, i);
    }
    return sum;
  }
};

void BM_ActorCallRoundTrip(benchmark::State& state) {
  ActorSystem& system = System();
  ActorRef echo = system.CreateActorOf(system.GetDispatcher(), UniqueName("Echo"), [] { return new EchoActor(); });
  ActorRef driver =
      system.CreateActorOf(system.GetDispatcher(), UniqueName("Driver"), [] { return new DriverActor(); });
  for (auto _ : state) {
    benchmark::DoNotOptimize(CallExternal(0, driver, &Driver::Run, echo, kRoundTrips));
  }
  system.StopActor(driver, std::chrono::seconds(30));
  system.StopActor(echo, std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_ActorCallRoundTrip)->UseRealTime();

// The same call from a thread outside the system, which blocks on a standard
// future: two thread hand-offs per call, as in the Asio baseline.
void BM_ExternalCallRoundTrip(benchmark::State& state) {
  ActorSystem& system = System();
  ActorRef echo = system.CreateActorOf(system.GetDispatcher(), UniqueName("Echo"), [] { return new EchoActor(); });
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      benchmark::DoNotOptimize(CallExternal(0, echo, &Echo::Ping, i));
    }
  }
  system.StopActor(echo, std::chrono::seconds(30));
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  state.SetLabel("items = round trips");
}
BENCHMARK(BM_ExternalCallRoundTrip)->UseRealTime();

// ---- A burst of calls beside a busy loop on every core.

// The calls of one burst: each an outside call relayed to an actor of
// another actor system and answered back, as the creates of a client reach
// its metadata store and the store's answers come back from the hub's side.
constexpr int kBurstCalls = 500;

class Relay {
 public:
  virtual ~Relay() = default;
  virtual int Forward(int value) = 0;
};

class RelayActor : public CallableActor<Relay> {
 public:
  explicit RelayActor(ActorRef far) : far_(std::move(far)) {}
  int Forward(int value) override { return AwaitCall(*this, 0, far_, &Echo::Ping, value); }

 private:
  ActorRef far_;
};

// Two actor systems sized as the client sizes its own (from the hardware
// threads, not from the CPUs the process may use), one for each side of the
// relay: every hop between them wakes a worker of the other side, and every
// answer the outside caller that waits for it.
struct BurstSides {
  BurstSides()
      : near(std::make_unique<ClientDispatcher>(DispatcherWorkerCount(std::thread::hardware_concurrency()))),
        far(std::make_unique<ClientDispatcher>(DispatcherWorkerCount(std::thread::hardware_concurrency()))) {
    echo = far.CreateActorOf(far.GetDispatcher(), UniqueName("FarEcho"), [] { return new EchoActor(); });
    relay = near.CreateActorOf(near.GetDispatcher(), UniqueName("Relay"), [this] { return new RelayActor(echo); });
  }
  ~BurstSides() {
    near.StopActor(relay, std::chrono::seconds(30));
    far.StopActor(echo, std::chrono::seconds(30));
  }
  // Seconds for one burst of calls from the calling thread.
  double Burst() {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurstCalls; ++i) {
      benchmark::DoNotOptimize(CallExternal(0, relay, &Relay::Forward, i));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ActorSystem near;
  ActorSystem far;
  ActorRef echo;
  ActorRef relay;
};

// The same burst on a quiet machine and beside a busy loop, at the normal
// priority, on every CPU the process may use; the time is that of the
// loaded burst, and "ratio" how many times the quiet one it took. Threads
// that wait by yielding their core, or that a waker counts on while they
// are still runnable, make the loaded burst wait for the busy loops' slices.
void BM_CallBurstBesideBusyLoops(benchmark::State& state) {
  BurstSides sides;
  sides.Burst();  // the first calls start the workers and make the stacks
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  double quiet = 0;
  double loaded = 0;
  for (auto _ : state) {
    const double quietBurst = sides.Burst();
    double loadedBurst = 0;
    {
      std::vector<std::unique_ptr<test_support::CpuHog>> hogs;
      for (const int cpu : cpus) {
        hogs.push_back(std::make_unique<test_support::CpuHog>(cpu));
      }
      loadedBurst = sides.Burst();
    }
    quiet += quietBurst;
    loaded += loadedBurst;
    state.SetIterationTime(loadedBurst);
  }
  state.counters["quiet_ms"] = 1000 * quiet / static_cast<double>(state.iterations());
  state.counters["loaded_ms"] = 1000 * loaded / static_cast<double>(state.iterations());
  state.counters["ratio"] = quiet > 0 ? loaded / quiet : 0;
  state.counters["busy_loops"] = static_cast<double>(cpus.size());
  state.SetItemsProcessed(state.iterations() * kBurstCalls);
  state.SetLabel("items = relayed calls beside the busy loops");
}
BENCHMARK(BM_CallBurstBesideBusyLoops)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- One-way streams.

class Sink : public Actor {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* done = dynamic_cast<DoneMessage*>(message.get())) {
      finish = done->done;
      received = 0;
      return;
    }
    if (++received == expected) {
      finish->set_value();
    }
  }
  int expected = 0;
  int received = 0;
  std::promise<void>* finish = nullptr;
};

// Threads outside the system stream to one actor each (range 1: one sender).
void BM_ActorStreamFromOutside(benchmark::State& state) {
  ActorSystem& system = System();
  const int senders = static_cast<int>(state.range(0));
  const int perSender = kStream / senders;
  std::vector<ActorRef> sinks;
  for (int s = 0; s < senders; ++s) {
    Sink* sink = new Sink();
    sink->expected = perSender;
    sinks.push_back(system.CreateActorOf(system.GetDispatcher(), UniqueName("Sink"), [sink] { return sink; }));
  }
  for (auto _ : state) {
    std::vector<std::promise<void>> done(senders);
    for (int s = 0; s < senders; ++s) {
      sinks[s]->Tell(std::make_unique<DoneMessage>(&done[s]), nullptr);
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&sinks, s, perSender] {
        for (int i = 0; i < perSender; ++i) {
          sinks[s]->Tell(std::make_unique<CountMessage>(i), nullptr);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (auto& promise : done) {
      promise.get_future().wait();
    }
  }
  for (const ActorRef& sink : sinks) {
    system.StopActor(sink, std::chrono::seconds(30));
  }
  state.SetItemsProcessed(state.iterations() * perSender * senders);
  state.SetLabel("items = messages");
}
BENCHMARK(BM_ActorStreamFromOutside)->Arg(1)->Arg(4)->UseRealTime();

// Sender actors on the pool, each streaming to its own sink actor.
class Streamer : public Actor {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    const int count = static_cast<CountMessage&>(*message).remaining;
    for (int i = 0; i < count; ++i) {
      sink->Tell(std::make_unique<CountMessage>(i), GetHost());
    }
  }
  ActorRef sink;
};

void BM_ActorStreamAcrossPool(benchmark::State& state) {
  ActorSystem& system = System();
  const int pairs = static_cast<int>(state.range(0));
  const int perSender = kStream / pairs;
  std::vector<ActorRef> sinks;
  std::vector<ActorRef> streamers;
  for (int p = 0; p < pairs; ++p) {
    Sink* sink = new Sink();
    sink->expected = perSender;
    sinks.push_back(system.CreateActorOf(system.GetDispatcher(), UniqueName("PoolSink"), [sink] { return sink; }));
    Streamer* streamer = new Streamer();
    streamer->sink = sinks.back();
    streamers.push_back(
        system.CreateActorOf(system.GetDispatcher(), UniqueName("Streamer"), [streamer] { return streamer; }));
  }
  for (auto _ : state) {
    std::vector<std::promise<void>> done(pairs);
    for (int p = 0; p < pairs; ++p) {
      sinks[p]->Tell(std::make_unique<DoneMessage>(&done[p]), nullptr);
    }
    for (int p = 0; p < pairs; ++p) {
      streamers[p]->Tell(std::make_unique<CountMessage>(perSender), nullptr);
    }
    for (auto& promise : done) {
      promise.get_future().wait();
    }
  }
  for (size_t p = 0; p < streamers.size(); ++p) {
    system.StopActor(streamers[p], std::chrono::seconds(30));
    system.StopActor(sinks[p], std::chrono::seconds(30));
  }
  state.SetItemsProcessed(state.iterations() * perSender * pairs);
  state.SetLabel("items = messages");
}
BENCHMARK(BM_ActorStreamAcrossPool)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

// ---- Fan-out: one actor hands a piece of work to as many actors as there
// are workers and waits for all answers.

class WorkMessage final : public Message {
 public:
  WorkMessage(ActorRef replyTo, int spinNanoseconds) : replyTo(std::move(replyTo)), spin(spinNanoseconds) {}
  ActorRef replyTo;
  int spin;
};

class Labourer : public Actor {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    auto& work = static_cast<WorkMessage&>(*message);
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(work.spin);
    while (std::chrono::steady_clock::now() < until) {
    }
    work.replyTo->Tell(std::make_unique<CountMessage>(0), GetHost());
  }
};

class Foreman : public Actor {
 public:
  void OnReceive(std::unique_ptr<Message> message) override {
    if (auto* done = dynamic_cast<DoneMessage*>(message.get())) {
      finish = done->done;
      answers = 0;
      const ActorRef me = GetSelf().lock();
      for (const ActorRef& labourer : labourers) {
        labourer->Tell(std::make_unique<WorkMessage>(me, spin), GetHost());
      }
      return;
    }
    if (++answers == static_cast<int>(labourers.size())) {
      finish->set_value();
    }
  }
  std::vector<ActorRef> labourers;
  int spin = 0;
  int answers = 0;
  std::promise<void>* finish = nullptr;
};

void BM_ActorFanOutOverWorkers(benchmark::State& state) {
  ActorSystem& system = System();
  Foreman* foreman = new Foreman();
  foreman->spin = static_cast<int>(state.range(0));
  const uint32_t workers = Workers();
  for (uint32_t w = 0; w < workers; ++w) {
    foreman->labourers.push_back(
        system.CreateActorOf(system.GetDispatcher(), UniqueName("Labourer"), [] { return new Labourer(); }));
  }
  ActorRef boss = system.CreateActorOf(system.GetDispatcher(), UniqueName("Foreman"), [foreman] { return foreman; });
  for (auto _ : state) {
    std::promise<void> done;
    boss->Tell(std::make_unique<DoneMessage>(&done), nullptr);
    done.get_future().wait();
  }
  const std::vector<ActorRef> labourers = foreman->labourers;
  system.StopActor(boss, std::chrono::seconds(30));
  for (const ActorRef& labourer : labourers) {
    system.StopActor(labourer, std::chrono::seconds(30));
  }
  state.counters["workers"] = workers;
  state.counters["serial_us"] = static_cast<double>(workers) * state.range(0) / 1000.0;
  state.SetLabel("one iteration = one fan-out");
}
BENCHMARK(BM_ActorFanOutOverWorkers)->Arg(0)->Arg(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- One mailbox, several senders, one consumer: the mailbox alone against
// a spin-locked double-ended queue of messages, the usual locked queue.

class LockedQueue {
 public:
  void Enqueue(std::unique_ptr<Message> message) {
    SpinLockGuard guard(lock_);
    queue_.push_back(std::move(message));
  }
  std::unique_ptr<Message> Dequeue() {
    SpinLockGuard guard(lock_);
    if (queue_.empty()) {
      return nullptr;
    }
    std::unique_ptr<Message> message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }

 private:
  SpinLock lock_;
  std::deque<std::unique_ptr<Message>> queue_ GUARDED_BY(lock_);
};

// Range: senders. The messages are made before the clock runs, so that the
// allocator's cost stays out of both sides.
template <typename Queue>
void ManySendersOneConsumer(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  const int perSender = kStream / senders;
  for (auto _ : state) {
    state.PauseTiming();
    Queue queue;
    std::vector<std::vector<std::unique_ptr<Message>>> prepared(senders);
    for (auto& messages : prepared) {
      for (int i = 0; i < perSender; ++i) {
        messages.push_back(std::make_unique<CountMessage>(i));
      }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&queue, &go, messages = &prepared[s]] {
        while (!go.load(std::memory_order_acquire)) {
        }
        for (auto& message : *messages) {
          queue.Enqueue(std::move(message));
        }
      });
    }
    std::vector<std::unique_ptr<Message>> received;
    received.reserve(static_cast<size_t>(perSender) * senders);
    state.ResumeTiming();
    go.store(true, std::memory_order_release);
    while (received.size() < static_cast<size_t>(perSender) * senders) {
      if (std::unique_ptr<Message> message = queue.Dequeue()) {
        received.push_back(std::move(message));
      }
    }
    state.PauseTiming();
    for (auto& thread : threads) {
      thread.join();
    }
    received.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * perSender * senders);
  state.SetLabel("items = messages");
}

void BM_MailboxManySenders(benchmark::State& state) { ManySendersOneConsumer<PriorityMailbox>(state); }
BENCHMARK(BM_MailboxManySenders)->Arg(1)->Arg(4)->UseRealTime();

void BM_LockedQueueManySenders(benchmark::State& state) { ManySendersOneConsumer<LockedQueue>(state); }
BENCHMARK(BM_LockedQueueManySenders)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
