// Answers made of many small fields, as metadata fetches answer, of every
// size around the serializer's, the buffer pool's and the frame's limits:
// framed whole, and carried whole over the real transport.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/LargeBufferPool.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "BulkAnswer.pb.h"
#include "TransportPeer.h"

namespace {

using namespace tcp_test;

struct AnswerShape {
  const char* name;
  // The serialised response envelope, exactly.
  size_t size;
  // A bytes field among the small ones, large enough to stay in place from
  // kInPlaceFieldSize bytes on; 0: none.
  size_t blob = 0;
  // The size of the small values: from 128 bytes on, protobuf writes each
  // through its out-of-line path.
  size_t value = 40;
  // Extra bytes of the first value: where the later entries fall.
  size_t lead = 0;
};

constexpr size_t KiB = 1024;
constexpr size_t kStaging = ProtoBufSerializer::kStagingSize;
constexpr size_t kInPlace = ProtoBufSerializer::kInPlaceFrom;
constexpr size_t kField = ProtoBufSerializer::kInPlaceFieldSize;
constexpr size_t kPooled = LargeBufferPool::kMaxPooledSize;

const AnswerShape kShapes[] = {
    {"one byte short of the staging", kStaging - 1},
    {"the staging's size", kStaging},
    {"one byte over the staging", kStaging + 1},
    {"one byte short of framing in place", kInPlace - 1},
    {"the least framed in place", kInPlace},
    {"one byte over the least framed in place", kInPlace + 1},
    {"the least framed in place, of 200-byte values", kInPlace, 0, 200},
    {"the staging's end at a small value's tag", 300 * KiB, 0, 40, 3},
    {"the staging's end inside a small value", 300 * KiB, 0, 40, 29},
    {"a 600 KB fetch answer", 600 * 1000},
    {"a 600 KB fetch answer of 200-byte values", 600 * 1000, 0, 200},
    {"a 600 KB fetch answer of 1000-byte values", 600 * 1000, 0, 1000},
    {"one byte short of the largest pooled buffer", kPooled - 1},
    {"the largest pooled buffer", kPooled, 0, 200},
    {"one byte over the largest pooled buffer", kPooled + 1},
    {"the frame limit", MaxMessageBodyLength},
    {"the frame limit, of 200-byte values", MaxMessageBodyLength, 0, 200},
    {"a field one byte short of staying in place", kInPlace + 100 * KiB, kField - 1},
    {"a field that just stays in place", kInPlace + 100 * KiB, kField},
    {"a large field, small ones just short of the staging", 2048 * KiB, 2048 * KiB - kStaging + 64},
    {"a large field, small ones just over the staging", 2048 * KiB, 2048 * KiB - kStaging - 64},
    {"a large field, small ones of many stagings", 2048 * KiB, 1024 * KiB, 200},
};

// The answer to `request` of the given shape: small entries (an 8-byte key
// and a value, numbered so that a misplaced byte shows) until the envelope
// is exactly `shape.size` bytes.
std::unique_ptr<ResponseMessage> Answer(const RequestMessage& request, const AnswerShape& shape) {
  auto response = std::make_unique<ResponseMessage>(request);
  response->Envelope().set_version_major(1);
  response->Envelope().set_version_minor(0);
  BulkAnswerMsg* bulk = response->Envelope().MutableExtension(bulk_answer);
  if (shape.blob != 0) {
    std::string blob(shape.blob, 'b');
    for (size_t i = 0; i < blob.size(); i += 997) {
      blob[i] = static_cast<char>('0' + i % 10);
    }
    bulk->set_blob(blob);
  }
  const size_t kValue = shape.value;
  // Tag and length of the entry, of its key and of its value.
  const size_t kEntry = 3 + 2 + 8 + 3 + kValue;
  const size_t lead = shape.lead;
  auto add = [bulk, kValue, lead](size_t entries) {
    for (size_t i = 0; i < entries; ++i) {
      const size_t number = static_cast<size_t>(bulk->entries_size());
      ServiceBaseProto::KeyValueMsg* entry = bulk->add_entries();
      char key[16];
      std::snprintf(key, sizeof(key), "%08zu", number % 100000000);
      entry->set_key(key, 8);
      std::string value(kValue, static_cast<char>('a' + number % 26));
      value[0] = static_cast<char>(number);
      entry->set_value(value);
      if (number == 0) {
        entry->mutable_value()->append(lead, '+');
      }
    }
  };
  // Measuring is a walk over every entry, so entries are added by count:
  // as many as surely fit (kEntry is at least an entry's size), measured
  // again, until less than one more surely fits.
  for (size_t now = response->Envelope().ByteSizeLong(); now + kEntry <= shape.size;
       now = response->Envelope().ByteSizeLong()) {
    add((shape.size - now) / kEntry);
  }
  // The blob, written after the entries, takes up what is left, so the
  // entries stay where they fell. A length field that grows with it can make
  // one size unreachable: then the last value takes one byte more.
  auto size = [&] { return static_cast<long>(response->Envelope().ByteSizeLong()); };
  const long wanted = static_cast<long>(shape.size);
  if (!bulk->has_blob() && wanted - size() < 3) {
    bulk->mutable_entries()->RemoveLast();
  }
  std::string* pad = bulk->mutable_blob();
  for (int nudge = 0; nudge < 2 && size() != wanted; ++nudge) {
    if (nudge == 1) {
      bulk->mutable_entries(bulk->entries_size() - 1)->mutable_value()->push_back('z');
    }
    for (int attempt = 0; attempt < 3 && size() != wanted; ++attempt) {
      pad->resize(static_cast<size_t>(static_cast<long>(pad->size()) + wanted - size()), 'p');
    }
  }
  EXPECT_EQ(response->Envelope().ByteSizeLong(), shape.size) << shape.name;
  return response;
}

std::unique_ptr<RequestMessage> RequestFor(uint64_t shape) {
  auto request = std::make_unique<RequestMessage>();
  request->Envelope().set_request_id(shape);
  request->Envelope().set_version_major(1);
  request->Envelope().set_version_minor(0);
  return request;
}

// Wherever the end of the staging falls inside the entries.
TEST(LargeAnswerFrames, EveryPlaceOfTheStagingsEndIsFramedWhole) {
  ProtoBufSerializer serializer;
  for (size_t value : {40, 127, 128, 200, 1000}) {
    for (size_t lead = 0; lead < value + 24; ++lead) {
      const AnswerShape shape{"phase", 300 * KiB, 0, value, lead};
      std::unique_ptr<ResponseMessage> answer = Answer(*RequestFor(1), shape);
      const std::string expected = answer->Envelope().SerializeAsString();
      auto frame = CreateTcpActorMessage(serializer, std::move(answer), "s", "/d");
      ASSERT_NE(frame, nullptr) << value << " " << lead;
      EXPECT_TRUE(BodyText(*frame) == expected) << value << " " << lead;
    }
  }
}

TEST(LargeAnswerFrames, EveryShapeIsFramedWhole) {
  ProtoBufSerializer serializer;
  for (uint64_t i = 0; i < std::size(kShapes); ++i) {
    const AnswerShape& shape = kShapes[i];
    SCOPED_TRACE(shape.name);
    std::unique_ptr<ResponseMessage> answer = Answer(*RequestFor(i), shape);
    const std::string expected = answer->Envelope().SerializeAsString();
    const std::string* blob = shape.blob != 0 ? &answer->Envelope().GetExtension(bulk_answer).blob() : nullptr;
    auto frame = CreateTcpActorMessage(serializer, std::move(answer), "s", "/d");
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->bodyLength, expected.size());
    EXPECT_TRUE(BodyText(*frame) == expected);
    if (blob != nullptr && blob->size() >= static_cast<size_t>(kField) && expected.size() >= kInPlace) {
      EXPECT_TRUE(std::any_of(frame->bodyPieces.begin(), frame->bodyPieces.end(), [&](const MemRange& piece) {
        return piece.Data() == blob->data() && piece.Size() == blob->size();
      })) << "the large field was copied";
    }
  }
}

// What the caller's side received, by request id.
class Received {
 public:
  void Add(const ResponseMessage& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_[response.Envelope().request_id()] = response.Envelope().SerializeAsString();
    changed_.notify_all();
  }
  bool WaitCount(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return bytes_.size() >= count; });
  }
  std::string Bytes(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = bytes_.find(id);
    return it == bytes_.end() ? std::string() : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, std::string> bytes_;
};

// Every shape answered by a service on one peer to a caller on the other,
// over plain TCP and TLS: each answer arrives, byte for byte.
TEST(LargeAnswerTransport, EveryShapeArrivesWhole) {
  const PeerOptions options[] = {{}, {.tls = true}};
  for (const PeerOptions& option : options) {
    SCOPED_TRACE(option.tls ? "TLS" : "plain TCP");
    TransportPeer server("Server", option);
    TransportPeer client("Client", option);
    server.System().CreateActorOf(server.System().GetDispatcher(), "Bulk", [] {
      return new FunctionActor([](FunctionActor& self, std::unique_ptr<Message> message) {
        auto* request = dynamic_cast<RequestMessage*>(message.get());
        if (request == nullptr || request->Envelope().request_id() >= std::size(kShapes)) {
          return;
        }
        std::unique_ptr<ResponseMessage> answer = Answer(*request, kShapes[request->Envelope().request_id()]);
        request->GetSender()->Tell(std::move(answer), self.GetHost());
      });
    });
    Received received;
    ActorRef caller = client.System().CreateActorOf(client.System().GetDispatcher(), "Caller", [&received] {
      return new FunctionActor([&received](FunctionActor&, std::unique_ptr<Message> message) {
        if (auto* response = dynamic_cast<ResponseMessage*>(message.get())) {
          received.Add(*response);
        }
      });
    });
    ActorRef service = client.System().GetActorRef(server.Address("Bulk"));
    ASSERT_NE(service, nullptr);
    for (uint64_t i = 0; i < std::size(kShapes); ++i) {
      std::unique_ptr<RequestMessage> request = RequestFor(i);
      request->SetSender(caller);
      service->Tell(std::move(request), nullptr);
    }
    ASSERT_TRUE(received.WaitCount(std::size(kShapes)));
    for (uint64_t i = 0; i < std::size(kShapes); ++i) {
      EXPECT_TRUE(received.Bytes(i) == Answer(*RequestFor(i), kShapes[i])->Envelope().SerializeAsString())
          << kShapes[i].name;
    }
  }
}

}  // namespace
