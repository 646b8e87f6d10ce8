// Actor messages over one loopback connection of the TCP actor transport,
// against a raw loopback socket stream of frames of the same sizes, in the
// same run: messages per second and bytes per second for small (64 B) and
// large (1 MiB) bodies, with the body compression off and on. The transport
// should carry large frames at half the raw stream's rate or better.
//
// Each iteration sends a batch one way and waits until the receiving actor
// has counted all of it, so nothing queues beyond one batch.
//
// With compression on, the transport can be no faster than LZ4 itself:
// Lz4Alone compresses the same batch of bodies on one thread and
// decompresses them on another as they come, as the sender and the
// receiver do, with its buffers allocated once, as that bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio.hpp>

#include "Actors/Actor.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Utils/Lz4Compressor.h"
#include "Service/ServiceBase/ServiceMessages.h"

namespace {

using boost::asio::ip::tcp;

constexpr int64_t kSmall = 64;
constexpr int64_t kLarge = 1 << 20;

// Text-like bodies: LZ4 shrinks them to about a third, as it does the
// system's metadata.
std::string TextLike(size_t size) {
  static const char* const kWords[] = {"file ", "block ", "the ",   "store ", "version ", "key ", "value ",
                                       "node ", "hub ",   "cache ", "\n",     "0x1F ",    "path/"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
  }
  text.resize(size);
  return text;
}

int64_t BatchOf(int64_t size) { return size == kSmall ? 20000 : 64; }

// Page faults and CPU time (user and system, every thread) of the whole
// process so far: both ends run in it.
struct Usage {
  int64_t faults = 0;
  int64_t cpuMicros = 0;
};

Usage ProcessUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return Usage{usage.ru_minflt + usage.ru_majflt, micros(usage.ru_utime) + micros(usage.ru_stime)};
}

// Per message over the timed iterations: page faults (fresh large
// allocations fault on every page they touch) and CPU microseconds, which
// other work on a loaded machine sways less than the elapsed time. What
// `untimed` counts (work done while the timing was paused) is left out.
void ReportUsage(benchmark::State& state, const Usage& before, int64_t batch, const Usage& untimed = Usage{}) {
  const Usage now = ProcessUsage();
  const double messages = static_cast<double>(std::max<int64_t>(state.iterations() * batch, 1));
  state.counters["faults_per_msg"] = static_cast<double>(now.faults - before.faults - untimed.faults) / messages;
  state.counters["cpu_us_per_msg"] =
      static_cast<double>(now.cpuMicros - before.cpuMicros - untimed.cpuMicros) / messages;
}

uint16_t FreePort() {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Counts what arrives and wakes the waiting benchmark thread.
class Counter {
 public:
  void Add() {
    if (count_.fetch_add(1) + 1 >= target_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      reached_.notify_all();
    }
  }
  void Expect(int64_t total) { target_ = total; }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_.wait(lock, [this] { return count_.load() >= target_.load(); });
  }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> target_{INT64_MAX};
  std::mutex mutex_;
  std::condition_variable reached_;
};

class SinkActor : public Actor {
 public:
  explicit SinkActor(Counter* counter) : counter_(counter) {}
  void OnReceive(std::unique_ptr<Message> message) override {
    if (dynamic_cast<RequestMessage*>(message.get()) != nullptr) {
      counter_->Add();
    }
  }

 private:
  Counter* counter_;
};

// One side: an actor system with a listening TCP actor transport.
class Side {
 public:
  Side(const std::string& name, bool compress) : port_(FreePort()) {
    system_ =
        std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
    TcpTransportParams params;
    params.actorSystem = system_.get();
    params.messageFactory = std::make_unique<TcpActorMessageFactory>();
    params.defaultPort = 8910;
    params.scheme = "actor.tcp";
    params.config = std::make_shared<TcpTransportConfig>();
    params.proxyResolverFactory = [](const std::string& resolver, const std::string&) {
      return CreateProxyResolver(resolver, "DIRECT");
    };
    params.acceptedConnectionFactory = &CreateIncomingConnection<TcpConnection>;
    params.connectionFactory = &CreateOutgoingConnection<TcpConnection>;
    params.name = name;
    params.listenEndpoint = tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_);
    transport_ = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
    transport_->SetCompressor(std::make_shared<TcpMessageCompressor>(compress));
    system_->RegisterTransport(transport_);
  }
  ~Side() { system_->Stop(std::chrono::seconds(60)); }

  ActorSystem& System() { return *system_; }
  std::string Address(const std::string& actor) const {
    return "actor.tcp://127.0.0.1:" + std::to_string(port_) + "/" + actor;
  }

 private:
  const uint16_t port_;
  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<TcpActorTransport> transport_;
};

void TransportStream(benchmark::State& state) {
  const int64_t size = state.range(0);
  const bool compress = state.range(1) != 0;
  Counter counter;
  Side receiver("Receiver", compress);
  Side sender("Sender", compress);
  receiver.System().CreateActorOf(receiver.System().GetDispatcher(), "Sink",
                                  [&counter] { return new SinkActor(&counter); });
  const ActorRef sink = sender.System().GetActorRef(receiver.Address("Sink"));
  const std::string payload = TextLike(static_cast<size_t>(size));
  const int64_t batch = BatchOf(size);
  // The raw stream writes one frame it built before; so each message here
  // takes a body copied before its batch is timed, moved into the message.
  // Copying a megabyte into every message on the benchmark's thread was a
  // fifth of the process's time, and the raw side has nothing like it.
  std::vector<std::string> bodies(static_cast<size_t>(batch));
  Usage copying;
  const auto copyBodies = [&] {
    const Usage before = ProcessUsage();
    for (std::string& body : bodies) {
      body = payload;
    }
    const Usage after = ProcessUsage();
    copying.faults += after.faults - before.faults;
    copying.cpuMicros += after.cpuMicros - before.cpuMicros;
  };
  int64_t sent = 0;
  const auto sendBatch = [&] {
    counter.Expect(sent + batch);
    for (std::string& body : bodies) {
      auto request = std::make_unique<RequestMessage>();
      request->Envelope().set_request_id(static_cast<uint64_t>(++sent));
      request->Envelope().set_version_major(1);
      request->Envelope().set_version_minor(0);
      request->Envelope().set_session_token(std::move(body));
      sink->Tell(std::move(request), nullptr);
    }
    counter.Wait();
  };
  copyBodies();
  sendBatch();  // connects and warms up
  const Usage usage = ProcessUsage();
  copying = Usage{};
  for (auto _ : state) {
    state.PauseTiming();
    copyBodies();
    state.ResumeTiming();
    sendBatch();
  }
  ReportUsage(state, usage, batch, copying);
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * size);
}

// The transport hands its connection what is queued, up to 256 frames or
// 256 KiB, and the connection writes such a batch with one system call (the
// small pieces copied together): so many frames of this size go out at once.
int64_t FramesPerWrite(uint64_t frameSize) {
  constexpr int64_t kBatchFrames = 256;
  constexpr uint64_t kBatchBytes = 256 * 1024;
  int64_t frames = 0;
  for (uint64_t bytes = 0; frames < kBatchFrames && bytes < kBatchBytes; bytes += frameSize) {
    ++frames;
  }
  return frames;
}

// The same sizes as frames (8-byte header and body) on a plain loopback
// socket, written by one thread in the transport's batches and read by
// another into a buffer, as the transport reads.
void RawSocketStream(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int64_t batch = BatchOf(size);
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket writer(context);
  writer.connect(acceptor.local_endpoint());
  writer.set_option(tcp::no_delay(true));
  tcp::socket reader = acceptor.accept();
  const std::string frame = std::string(8, '\0') + TextLike(static_cast<size_t>(size));
  const int64_t framesPerWrite = FramesPerWrite(frame.size());
  std::string frames;
  frames.reserve(frame.size() * static_cast<size_t>(framesPerWrite));
  for (int64_t i = 0; i < framesPerWrite; ++i) {
    frames += frame;
  }

  // Each system call gets all that is left of a transfer, as the transport
  // does: Asio's transfer_all would hand it at most 64 KiB.
  const auto whole = [](const boost::system::error_code& error, std::size_t) -> std::size_t {
    return error ? 0 : std::numeric_limits<std::size_t>::max();
  };
  std::atomic<bool> stop{false};
  Counter counter;
  std::thread receiving([&] {
    // Whatever has arrived, up to the buffer's size, in one read; a frame is
    // counted when its last byte is in.
    std::vector<char> buffer(std::max<size_t>(frame.size(), 256 * 1024));
    uint64_t partial = 0;
    boost::system::error_code error;
    while (!stop.load()) {
      const std::size_t got = reader.read_some(boost::asio::buffer(buffer), error);
      if (error) {
        return;
      }
      partial += got;
      for (; partial >= frame.size(); partial -= frame.size()) {
        counter.Add();
      }
    }
  });
  int64_t sent = 0;
  const auto sendBatch = [&] {
    counter.Expect(sent + batch);
    for (int64_t i = 0; i < batch; i += framesPerWrite) {
      const int64_t count = std::min(framesPerWrite, batch - i);
      boost::asio::write(writer, boost::asio::buffer(frames.data(), frame.size() * static_cast<size_t>(count)),
                         whole);
      sent += count;
    }
    counter.Wait();
  };
  sendBatch();  // warms up, as the transport's first batch does
  const Usage usage = ProcessUsage();
  for (auto _ : state) {
    sendBatch();
  }
  ReportUsage(state, usage, batch);
  stop = true;
  writer.close();
  receiving.join();
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * size);
}

// The LZ4 work the transport does for a batch with compression on, and
// nothing else: the benchmark thread compresses each body, as the sender
// does, and a second thread decompresses each as soon as it is compressed,
// as the receiver does; a few slots between them let the two overlap.
void Lz4Alone(benchmark::State& state) {
  const int64_t size = state.range(0);
  const int64_t batch = BatchOf(size);
  const std::string payload = TextLike(static_cast<size_t>(size));
  const MutableBuffer input(MemRange(payload.data(), payload.size()));
  constexpr int64_t kSlots = 8;
  std::vector<std::unique_ptr<MutableBuffer>> slots;
  for (int64_t i = 0; i < kSlots; ++i) {
    slots.push_back(std::make_unique<MutableBuffer>(static_cast<uint64_t>(size)));
  }
  std::vector<uint64_t> packedSizes(kSlots, 0);
  // Bodies compressed and bodies decompressed so far; each side waits on
  // the other's count. The compressed count turns to kDone when the run is
  // over.
  constexpr int64_t kDone = -1;
  std::atomic<int64_t> compressed{0};
  std::atomic<int64_t> decompressed{0};
  std::atomic<bool> failed{false};
  std::thread receiver([&] {
    MutableBuffer output(static_cast<uint64_t>(size));
    Lz4Compressor lz4(1);
    int64_t next = 0;
    for (;;) {
      int64_t ready = compressed.load();
      while (ready == next) {
        compressed.wait(ready);
        ready = compressed.load();
      }
      if (ready == kDone) {
        return;
      }
      for (; next < ready; ++next) {
        const uint64_t unpacked = lz4.Decompress(*slots[next % kSlots], &output, packedSizes[next % kSlots]).Size();
        if (unpacked != static_cast<uint64_t>(size)) {
          failed = true;
        }
        decompressed.store(next + 1);
        decompressed.notify_one();
      }
      benchmark::DoNotOptimize(output.Data());
    }
  });
  Lz4Compressor lz4(1);
  int64_t done = 0;
  for (auto _ : state) {
    const int64_t end = done + batch;
    for (; done < end; ++done) {
      for (int64_t freed = decompressed.load(); done - freed >= kSlots; freed = decompressed.load()) {
        decompressed.wait(freed);
      }
      const uint64_t packed = lz4.Compress(input, slots[done % kSlots].get(), static_cast<uint64_t>(size)).Size();
      packedSizes[done % kSlots] = packed;
      compressed.store(done + 1);
      compressed.notify_one();
    }
    for (int64_t finished = decompressed.load(); finished < end; finished = decompressed.load()) {
      decompressed.wait(finished);
    }
  }
  compressed.store(kDone);
  compressed.notify_one();
  receiver.join();
  if (failed.load()) {
    state.SkipWithError("LZ4 round trip failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * size);
}

}  // namespace

BENCHMARK(Lz4Alone)->ArgName("bytes")->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RawSocketStream)->ArgName("bytes")->Arg(kSmall)->Arg(kLarge)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TransportStream)
    ->ArgNames({"bytes", "lz4"})
    ->Args({kSmall, 0})
    ->Args({kSmall, 1})
    ->Args({kLarge, 0})
    ->Args({kLarge, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
