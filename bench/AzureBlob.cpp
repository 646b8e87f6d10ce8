// bench-links: AzureStore AzureCompat Compat Actors Common
// 4 MiB block-blob GET and PUT through the Azure store's actor (a call and
// its answer on top of the request) and through the Azure Blob layer below
// it (SharedKey signing, cpprestsdk, the body written into and read from the
// caller's memory), against curl's easy interface moving the same blob to
// and from the same emulator, authorised by an account SAS. All keep a warm
// connection; buffers are made outside the timed region.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstring>
#include <ctime>
#include <string>

#include <cpprest/rawptrstream.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "AzuritePeer.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Compat/Azure/BlobClient.h"
#include "ObjectStore/AzureStore/AzureLowLevelHelper.h"
#include "ObjectStore/AzureStore/AzureStore.h"

namespace {

using namespace azure::storage;

// Six benchmarks move a blob of 4194304 bytes: GET and PUT, each through the store actor, the blob
// layer and curl. They share one Setup, which starts the emulator peer, creates the container,
// uploads the blob the GETs read and signs the SAS that curl puts in its URLs. Each PUT variant
// overwrites a blob name of its own, so the source of the GETs never changes. A short read, a curl
// failure or an unexpected status marks the benchmark as failed.
constexpr size_t kBlobSize = 4 << 20;

// Member order matters, because members are initialised from top to bottom before the constructor
// body runs. The pool size comes first, the account needs the peer's endpoint, the container needs
// the client, and the store needs both the endpoint and the actor system. The body then creates
// the container before uploading into it.
struct Setup {
  // The store sizes the HTTP layer's thread pool, before anything uses it.
  struct PoolSize {
    PoolSize() { AzureLowLevelHelper::InitApi(65); }
  } poolSize;
  AzuritePeer peer;
  cloud_storage_account account = cloud_storage_account::development_storage_account(peer.BlobEndpoint());
  cloud_blob_client client{account, blob_request_options{}};
  cloud_blob_container container = client.get_container_reference("bench");
  std::string data = std::string(kBlobSize, 'b');
  std::string sas;

  Setup() {
    container.create_if_not_exists_async().get();
    Upload("blob");
    account_shared_access_policy policy;
    // The SAS lasts 3600 seconds from set-up, so the curl benchmarks have to finish within an hour
    // of the first call to Shared.
    policy.expiry = std::time(nullptr) + 3600;
    // Read serves the curl GET; create and write serve the curl PUT, which creates its blob once
    // and then overwrites it.
    policy.permissions = "rcw";
    policy.allow_http = true;  // the emulator listens on loopback only
    sas = account.get_shared_access_signature(policy);
  }
  void Upload(const std::string& name) {
    // The buffer reads straight from data without owning it, so data must stay unchanged until
    // get() below has waited for the upload to finish.
    concurrency::streams::rawptr_buffer<uint8_t> source(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    container.get_block_blob_reference(name).upload_from_stream_async(source.create_istream(), UINT64_MAX).get();
  }
  // The SAS is the query string and the only authorisation the curl requests carry. It is empty
  // until the constructor has finished.
  std::string Url(const std::string& name) const { return peer.BlobEndpoint() + "/bench/" + name + "?" + sas; }

  ActorSystem system{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4)};
  ActorRef store = system.CreateActorOf(
      system.GetDispatcher(), "AzureStore",
      MakeAzureStoreBuilder(true, ObjectStoreProviderConfig(ObjectStoreConnectionParams{}), false, false,
                            std::string("AccountName=") + AzuritePeer::kAccount +
                                ";AccountKey=" + AzuritePeer::kKey + ";BlobEndpoint=" + peer.BlobEndpoint()));
};

Setup& Shared() {
  // Built on the first call, before the caller's timed loop, and never deleted, so the returned
  // reference stays valid until the process ends.
  static Setup* const setup = new Setup();
  return *setup;
}

// Destination of one curl response. The used count is both the next write position and the number
// of bytes kept, so every request needs a fresh Sink.
struct Sink {
  char* data;
  size_t size;
  size_t used = 0;
};

// Curl calls this for each piece of the body. It copies only what still fits but reports the whole
// piece as taken, since a smaller number would make curl abort the transfer. With size 4096 and
// used 4000, a 200-byte piece has 96 bytes copied and 200 returned.
size_t Write(char* bytes, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t length = std::min(size * count, sink->size - sink->used);
  std::memcpy(sink->data + sink->used, bytes, length);
  sink->used += length;
  return size * count;
}

void BM_LayerGet(benchmark::State& state) {
  Setup& setup = Shared();
  std::string target(kBlobSize, '\0');
  const cloud_block_blob blob = setup.container.get_block_blob_reference("blob");
  for (auto _ : state) {
    // A new stream buffer for each download starts writing at the beginning of target again; the
    // memory itself is reused.
    concurrency::streams::rawptr_buffer<uint8_t> memory(reinterpret_cast<uint8_t*>(target.data()), kBlobSize,
                                                        std::ios::out);
    if (blob.download_range_to_stream_async(memory.create_ostream(), 0, kBlobSize).get() != kBlobSize) {
      state.SkipWithError("short read");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

void BM_StoreGet(benchmark::State& state) {
  Setup& setup = Shared();
  std::string target(kBlobSize, '\0');
  // Wraps target's memory, so the string must keep its size and outlive the calls that receive a
  // pointer to the buffer.
  BasicMutableBuffer buffer(target.data(), target.size());
  for (auto _ : state) {
    // Blocks until the actor has answered, so the time covers the message both ways as well as the
    // request. The returned range tells how much was read.
    const MemRange read = CallExternal(0, setup.store, &ObjectStore::GetObject, std::string("bench"),
                                       std::string("blob"), &buffer, uint64_t{0}, GetObjectOptions());
    if (read.Size() != kBlobSize) {
      state.SkipWithError("short read");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

void BM_CurlGet(benchmark::State& state) {
  Setup& setup = Shared();
  std::string target(kBlobSize, '\0');
  // One handle serves all iterations, which lets curl keep the connection open between requests.
  CURL* curl = curl_easy_init();
  const std::string url = setup.Url("blob");
  // Curl keeps a pointer to this list instead of copying it, so it is freed only after the last
  // request.
  curl_slist* headers = curl_slist_append(nullptr, "x-ms-version: 2019-12-12");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write);
  for (auto _ : state) {
    Sink sink{target.data(), target.size()};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    // An HTTP error status still counts as CURLE_OK here, so the status is checked too. The byte
    // count then catches a body that is too short.
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200 ||
        sink.used != kBlobSize) {
      state.SkipWithError("curl GET failed");
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

void BM_LayerPut(benchmark::State& state) {
  Setup& setup = Shared();
  for (auto _ : state) {
    setup.Upload("put-layer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

void BM_StorePut(benchmark::State& state) {
  Setup& setup = Shared();
  // A view of the shared data, made once. The bytes belong to setup and outlive every call.
  const MemRange data(setup.data.data(), setup.data.size());
  for (auto _ : state) {
    CallExternal(0, setup.store, &ObjectStore::PutObject, std::string("bench"), std::string("put-store"), data,
                 ObjectStoreRetryStrategy::RetryWithTimeout);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

void BM_CurlPut(benchmark::State& state) {
  Setup& setup = Shared();
  CURL* curl = curl_easy_init();
  const std::string url = setup.Url("put-curl");
  curl_slist* headers = curl_slist_append(nullptr, "x-ms-version: 2019-12-12");
  headers = curl_slist_append(headers, "x-ms-blob-type: BlockBlob");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  // An empty value removes the Expect header. Curl may otherwise add "Expect: 100-continue" to a
  // large body and wait for the server's go-ahead before sending it.
  headers = curl_slist_append(headers, "Expect:");
  // Holds at most the first 4096 bytes of a response body. Only the status is checked, so the
  // contents are never read.
  std::string discard(4096, '\0');
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // POSTFIELDS makes the request a POST with a body from memory, and this option changes only the
  // verb that is sent. The body is not copied, so setup.data must stay in place. The explicit size
  // matters, as curl would otherwise measure the body with strlen.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, setup.data.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.data.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write);
  for (auto _ : state) {
    Sink sink{discard.data(), discard.size()};
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    long status = 0;
    // Storing a blob answers 201 Created, also when it replaces an existing one, so any other
    // status is an error.
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 201) {
      state.SkipWithError("curl PUT failed");
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobSize));
}

}  // namespace

// Much of the work happens on other threads and in the emulator, which the benchmark thread's CPU
// time would miss, so rates are based on elapsed time.
BENCHMARK(BM_StoreGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorePut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerPut)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPut)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
