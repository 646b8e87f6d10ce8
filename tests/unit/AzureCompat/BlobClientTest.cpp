// The Azure Blob layer against the real emulator on 127.0.0.1, which checks
// every SharedKey signature and shared-access signature it is sent.
#include "Compat/Azure/BlobClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <cpprest/http_client.h>
#include <cpprest/rawptrstream.h>
#include <gtest/gtest.h>

#include "AzuritePeer.h"
#include "Common/Exceptions.h"
#include "InheritedDescriptors.h"
#include "ThrownBy.h"

namespace {

using namespace azure::storage;

/// The request_result of the storage_exception that `action` throws.
request_result FailureOf(const std::function<void()>& action) {
  // Only storage_exception is caught, so an exception of another type leaves this helper and fails
  // the test by itself.
  try {
    action();
  } catch (const storage_exception& e) {
    return e.result();
  }
  // Without an exception the failure is recorded but the test goes on, and the caller's checks
  // then compare against an empty request_result.
  ADD_FAILURE() << "no storage_exception";
  return {};
}

// Each test gets its own emulator, and a client that signs with the development account's key.
class BlobClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to an emulator that
  // did not start.
  void SetUp() override { ASSERT_TRUE(peer_.Ready()) << peer_.Error(); }

  // Gives a reference only. The container need not exist, which the tests use to aim requests at
  // "nobox".
  cloud_blob_container Container(const std::string& name) { return client_.get_container_reference(name); }

  // The stream reads the caller's bytes in place, so the wait at the end must stay: `data` has to
  // live until the request is done. UINT64_MAX is more than any stream here holds, so the blob
  // ends where the stream ends; 16 bytes of data give a blob of size 16.
  void Upload(const cloud_blob_container& container, const std::string& name, const std::string& data) {
    concurrency::streams::rawptr_buffer<uint8_t> source(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    container.get_block_blob_reference(name).upload_from_stream_async(source.create_istream(), UINT64_MAX).get();
  }
  /// Reads into `size` bytes that were all 'x'; returns them and the count.
  std::pair<std::string, size_t> Download(const cloud_blob_container& container, const std::string& name,
                                          uint64_t offset, size_t size) {
    // The filler shows which bytes the download wrote. Reading 8 bytes from offset 12 of a 16-byte
    // blob gives "cdefxxxx" and a count of 4.
    std::string storage(size, 'x');
    // The target writes straight into `storage`, which must not be resized or destroyed before the
    // download has finished.
    concurrency::streams::rawptr_buffer<uint8_t> target(reinterpret_cast<uint8_t*>(storage.data()), size,
                                                        std::ios::out);
    const size_t count = container.get_block_blob_reference(name)
                             .download_range_to_stream_async(target.create_ostream(), offset, size)
                             .get();
    return {storage, count};
  }

  // Members are built in this order, and the order matters: the account needs the emulator's
  // endpoint, and the client needs the account. On the way out the client goes first and the
  // emulator last.
  AzuritePeer peer_;
  cloud_storage_account account_ = cloud_storage_account::development_storage_account(peer_.BlobEndpoint());
  cloud_blob_client client_{account_, blob_request_options{}};
};

TEST_F(BlobClientTest, ContainersAreCreatedOnceFoundAndDeleted) {
  // Making the reference creates nothing on the server, so the first existence check must still
  // answer false.
  const cloud_blob_container container = Container("box");
  EXPECT_FALSE(container.exists_async().get());
  // The result tells whether this call made the container: true the first time, false when it was
  // already there. Neither case throws.
  EXPECT_TRUE(container.create_if_not_exists_async().get());
  EXPECT_FALSE(container.create_if_not_exists_async().get());
  EXPECT_TRUE(container.exists_async().get());
  container.delete_container_async().get();
  EXPECT_FALSE(container.exists_async().get());

  // Deleting a container that is gone is an error, not a quiet success. The result must carry the
  // service's own code and message as well as the HTTP status.
  const request_result missing = FailureOf([&] { container.delete_container_async().get(); });
  EXPECT_EQ(missing.http_status_code, 404);
  EXPECT_TRUE(missing.is_response_available);
  EXPECT_EQ(missing.extended_error_code, "ContainerNotFound");
  EXPECT_FALSE(missing.extended_error_message.empty());
}

TEST_F(BlobClientTest, BlobsAreUploadedReadByRangeAndDescribed) {
  const cloud_blob_container container = Container("blobs");
  container.create_if_not_exists_async().get();
  // The names hold a slash, a space, a plus sign, a tilde, two non-ASCII characters in UTF-8 and
  // characters with a meaning of their own in a URL. The path that is signed and the path that is
  // sent must agree for each of them, or the emulator refuses the request.
  const std::vector<std::string> names = {"plain", "dir/sub/a b", "plus+tilde~", "utf8-\xc3\xbc\xe2\x82\xac",
                                          "semi;colon,at@eq=amp&"};
  // Taken before the first upload, as the lower bound for every blob's modification time. The
  // checks allow five seconds either way, so they don't depend on exact clocks.
  const std::time_t before = std::time(nullptr);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Upload(container, name, "0123456789abcdef");
    cloud_block_blob blob = container.get_block_blob_reference(name);
    blob.download_attributes_async().get();
    EXPECT_EQ(blob.properties().size, 16u);
    EXPECT_GE(blob.properties().last_modified, before - 5);
    EXPECT_LE(blob.properties().last_modified, std::time(nullptr) + 5);
    // Offsets count from zero: four bytes from offset 4 of "0123456789abcdef" are "4567".
    EXPECT_EQ(Download(container, name, 4, 4), std::make_pair(std::string("4567"), size_t{4}));
  }
  // A range running past the end reads what there is; the rest stays.
  EXPECT_EQ(Download(container, "plain", 12, 8), std::make_pair(std::string("cdefxxxx"), size_t{4}));
  EXPECT_EQ(Download(container, "plain", 0, 16), std::make_pair(std::string("0123456789abcdef"), size_t{16}));
  // An overwrite replaces the whole blob.
  Upload(container, "plain", "new");
  // The blob is now 3 bytes long, so a read of 8 returns 3 and leaves five filler bytes. Anything
  // left of the old 16 bytes would show up here.
  EXPECT_EQ(Download(container, "plain", 0, 8), std::make_pair(std::string("newxxxxx"), size_t{3}));

  // Past the end (the emulator answers a range starting exactly at the end
  // with nothing rather than with the service's 416).
  for (const uint64_t offset : {4, 10}) {
    // The blob holds "new", so its end is offset 3, and both 4 and 10 lie beyond it. The read must
    // fail instead of returning a count of 0.
    EXPECT_EQ(FailureOf([&] { Download(container, "plain", offset, 4); }).http_status_code, 416) << offset;
  }
  const request_result missing = FailureOf([&] {
    cloud_block_blob blob = container.get_block_blob_reference("missing");
    blob.download_attributes_async().get();
  });
  EXPECT_EQ(missing.http_status_code, 404);
  // A missing blob and a missing container are told apart by the error code, so both are checked
  // by code here.
  EXPECT_EQ(FailureOf([&] { Download(container, "missing", 0, 4); }).extended_error_code, "BlobNotFound");
  EXPECT_EQ(FailureOf([&] { Download(Container("nobox"), "plain", 0, 4); }).extended_error_code,
            "ContainerNotFound");

  // The first delete must succeed, since its get() would throw otherwise. The second one finds
  // nothing and has to say so.
  container.get_block_blob_reference("plain").delete_blob_async().get();
  EXPECT_EQ(
      FailureOf([&] { container.get_block_blob_reference("plain").delete_blob_async().get(); }).extended_error_code,
      "BlobNotFound");
}

// The client keeps its connections to the emulator open between requests: a
// child started then, or in the middle of one, must hold none of them.
TEST_F(BlobClientTest, AChildStartedWhileConnectionsAreOpenInheritsNone) {
  // The baseline, taken before this client has sent anything. Whatever a child inherits already at
  // this point is not the client's doing and is left out of the comparison below.
  const std::vector<std::string> before = test_support::InheritedDescriptors();
  const cloud_blob_container container = Container("children");
  container.create_if_not_exists_async().get();
  Upload(container, "a", std::string(1 << 20, 'a'));
  // Requests side by side, so that several connections are open.
  std::vector<cloud_block_blob> blobs(4, container.get_block_blob_reference("a"));
  // The tasks are collected without waiting, because a get() inside the loop would run the
  // requests one after another over a single connection.
  std::vector<pplx::task<void>> pending;
  for (cloud_block_blob& blob : blobs) {
    pending.push_back(blob.download_attributes_async());
  }
  // Taken before any of the four requests has been waited for, so connections can be caught in
  // use.
  const std::vector<std::string> during = test_support::InheritedDescriptors();
  for (pplx::task<void>& request : pending) {
    request.get();
  }
  // By now every request has been answered, so this snapshot covers connections that are idle but
  // kept open.
  const std::vector<std::string> after = test_support::InheritedDescriptors();
  for (const std::vector<std::string>* seen : {&during, &after}) {
    for (const std::string& target : *seen) {
      // Descriptors are compared by the text InheritedDescriptors gives for them; one that was in
      // the baseline under the same text is not reported.
      EXPECT_NE(std::find(before.begin(), before.end(), target), before.end()) << "a child inherited " << target;
    }
  }
  container.delete_container_async().get();
}

TEST_F(BlobClientTest, ListingsGoOnFromTheirMarker) {
  const cloud_blob_container container = Container("list");
  container.create_if_not_exists_async().get();
  std::set<std::string> expected;
  // Blob "p/i" gets i bytes, from the empty "p/0" to the 6 bytes of "p/6", so each listed size can
  // be checked against the name alone.
  for (int i = 0; i < 7; ++i) {
    expected.insert("p/" + std::to_string(i));
    Upload(container, "p/" + std::to_string(i), std::string(static_cast<size_t>(i), 'v'));
  }
  // Outside the prefix "p/", so it must not turn up in the paged listing, only in the unfiltered
  // one.
  Upload(container, "q/other", "x");

  // An empty token starts at the beginning. Each page's `next` is then handed back to get the page
  // after it, and an empty one ends the loop. The limit of 10 pages stops the loop if the marker
  // never runs out.
  continuation_token token;
  std::set<std::string> seen;
  std::vector<size_t> pages;
  do {
    const list_blob_result_segment segment = container.list_blobs_segmented_async("p/", 3, token).get();
    pages.push_back(segment.results.size());
    for (const list_blob_item& item : segment.results) {
      // insert() reports false for a name already seen, so a page that repeats a blob fails here.
      EXPECT_TRUE(seen.insert(item.name).second) << item.name;
      // Cutting the two characters "p/" leaves the number: "p/5" must have size 5.
      EXPECT_EQ(item.properties.size, std::stoul(item.name.substr(2)));
      EXPECT_GT(item.properties.last_modified, 0);
    }
    token = segment.next;
  } while (!token.empty() && pages.size() < 10);
  // Seven blobs at no more than three to a page make 3, 3 and 1.
  EXPECT_EQ(pages, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(container.list_blobs_segmented_async("", 1000, {}).get().results.size(), 8u);
  // A prefix that matches nothing gives an empty page, while a container that does not exist is an
  // error.
  EXPECT_TRUE(container.list_blobs_segmented_async("none", 1000, {}).get().results.empty());
  EXPECT_EQ(FailureOf([&] { Container("nobox").list_blobs_segmented_async("", 10, {}).get(); }).http_status_code,
            404);
}

TEST_F(BlobClientTest, AWrongKeyIsRefused) {
  // Created with the right key first, so that the refusals below cannot be caused by a missing
  // container.
  Container("guarded").create_if_not_exists_async().get();
  // A valid key, not the account's.
  const cloud_storage_account wrong =
      cloud_storage_account::parse("AccountName=devstoreaccount1;AccountKey=" + std::string(88 - 2, 'A') +
                                   "==;BlobEndpoint=" + peer_.BlobEndpoint());
  // Building the client with the wrong key succeeds. The refusal comes only with the requests
  // below, from the emulator.
  const cloud_blob_client client(wrong, blob_request_options{});
  const cloud_blob_container container = client.get_container_reference("guarded");
  // The existence check belongs in this list because it must throw on a 403. Answering false would
  // pass off a refused request as a container that is not there.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { container.exists_async().get(); }, [&] { container.list_blobs_segmented_async("", 10, {}).get(); },
           [&] {
             // Local to the lambda, which is enough because get() waits for the upload before the
             // lambda returns.
             const std::string data = "data";
             concurrency::streams::rawptr_buffer<uint8_t> source(reinterpret_cast<const uint8_t*>(data.data()), 4);
             container.get_block_blob_reference("b").upload_from_stream_async(source.create_istream(), 4).get();
           }}) {
    const request_result refused = FailureOf(call);
    EXPECT_EQ(refused.http_status_code, 403);
    EXPECT_EQ(refused.extended_error_code, "AuthorizationFailure");
  }
  // Read with the right key, the container is still empty, so the refused upload stored nothing.
  EXPECT_TRUE(Container("guarded").list_blobs_segmented_async("", 10, {}).get().results.empty());
}

TEST_F(BlobClientTest, AccountSignaturesGrantWhatTheySayUntilTheyExpire) {
  const cloud_blob_container container = Container("shared");
  container.create_if_not_exists_async().get();
  Upload(container, "blob", "payload");

  web::http::client::http_client http(web::uri("http://127.0.0.1:" + std::to_string(peer_.Port())));
  // Sends a bare request with no Authorization header, so the token in the query alone decides the
  // answer. The path is fixed to the container "shared" and the blob "blob", and must match the
  // names created above.
  const auto status = [&](const web::http::method& method, const std::string& token) {
    web::http::http_request request(method);
    request.set_request_uri(web::uri("/devstoreaccount1/shared/blob?" + token));
    request.headers().add("x-ms-version", kStorageVersion);
    return http.request(request).get().status_code();
  };

  account_shared_access_policy policy;
  // The expiry is an absolute time in seconds since the epoch, not a duration: here an hour from
  // now.
  policy.expiry = std::time(nullptr) + 3600;
  policy.permissions = "rc";
  policy.allow_http = true;  // the emulator is on loopback and speaks HTTP
  const std::string token = account_.get_shared_access_signature(policy);
  // The token must list both protocols; %2C is the encoded comma between them.
  EXPECT_NE(token.find("spr=https%2Chttp"), std::string::npos) << token;
  EXPECT_EQ(status(web::http::methods::GET, token), 200);
  EXPECT_EQ(status(web::http::methods::HEAD, token), 200);
  // Not granted: deleting.
  EXPECT_EQ(status(web::http::methods::DEL, token), 403);
  // Tampered with: another permission under the same signature.
  std::string widened = token;
  // Only the text of the permissions changes, from "rc" to "rcd"; the signature was still made
  // over "rc" and no longer fits. If "sp=rc" were not in the token, replace() would throw
  // std::out_of_range.
  widened.replace(widened.find("sp=rc"), 5, "sp=rcd");
  EXPECT_EQ(status(web::http::methods::DEL, widened), 403);

  // A token that has already expired can still be made; it is the server that turns it down.
  policy.expiry = std::time(nullptr) - 60;
  EXPECT_EQ(status(web::http::methods::GET, account_.get_shared_access_signature(policy)), 403);
  // Must not throw: the blob has to be there still after the two refused deletes.
  container.get_block_blob_reference("blob").download_attributes_async().get();
}

TEST(AccountSignatureTest, HttpIsAllowedOnlyOnLoopback) {
  const cloud_storage_account remote(storage_credentials("acct", "a2V5"), "core.windows.net", true);
  account_shared_access_policy policy;
  // 2000000000 seconds after the epoch is 2033-05-18 03:33:20 UTC, which the token writes with its
  // colons encoded as %3A.
  policy.expiry = 2000000000;
  policy.permissions = "rc";
  const std::string httpsOnly = remote.get_shared_access_signature(policy);
  // The ampersands on both sides pin the whole value: "https,http" would not match.
  EXPECT_NE(httpsOnly.find("&spr=https&"), std::string::npos) << httpsOnly;
  EXPECT_NE(httpsOnly.find("se=2033-05-18T03%3A33%3A20Z"), std::string::npos) << httpsOnly;
  policy.allow_http = true;
  // The check happens while signing, before any request: allow_http is rejected because this
  // account's host is not a loopback one.
  EXPECT_FALSE(MessageOf<InvalidArgumentException>([&] { remote.get_shared_access_signature(policy); }).empty());

  // All of 127.x.x.x counts, as do names ending in ".localhost" and ::1 with or without brackets.
  // "127.0.0.1.nip.io" and "localhost.example" only begin like loopback hosts, so comparing
  // prefixes would wrongly let them through.
  const struct {
    std::string host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},         {"127.9.8.7", true},   {"::1", true},       {"[::1]", true},
      {"localhost", true},         {"a.localhost", true}, {"10.0.0.1", false}, {"example.com", false},
      {"127.0.0.1.nip.io", false}, {"::2", false},        {"", false},         {"localhost.example", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  }
}

TEST(AccountTest, KeysAndConnectionStringsAreChecked) {
  // In turn: characters outside the Base64 alphabet, a length that is no multiple of four, padding
  // in the middle, and nothing but padding.
  for (const char* key : {"not base64!", "abc", "ab=c", "===="}) {
    EXPECT_FALSE(MessageOf<InvalidArgumentException>([&] { storage_credentials("a", key); }).empty()) << key;
  }
  EXPECT_EQ(storage_credentials("a", "a2V5").account_key(), "key");
  EXPECT_EQ(storage_credentials("a", "").account_key(), "");
  // Development storage has to be switched on by "true", an account name needs its key, and a
  // protocol other than HTTP or HTTPS is refused.
  for (const char* text : {"", "UseDevelopmentStorage=false", "AccountName=a",
                           "AccountName=a;AccountKey=a2V5;DefaultEndpointsProtocol=ftp", "garbage"}) {
    EXPECT_FALSE(MessageOf<InvalidArgumentException>([&] { cloud_storage_account::parse(text); }).empty()) << text;
  }
  // Without a protocol in the string the endpoint is HTTPS, and its host is the account name,
  // ".blob." and the suffix.
  EXPECT_EQ(cloud_storage_account::parse("AccountName=acct;AccountKey=a2V5;EndpointSuffix=example.net")
                .blob_endpoint()
                .GetURIString(),
            "https://acct.blob.example.net");
  EXPECT_EQ(cloud_storage_account::parse("UseDevelopmentStorage=true").credentials().account_name(),
            "devstoreaccount1");
}

TEST(SharedKeyTest, TheStringToSignNamesTheAccountThePathAndSortedParameters) {
  // The path already begins with the account name, as it does on the emulator. The signed resource
  // puts the account in front once more, so the name appears twice in the expected string.
  shared_key_request request{"GET", Aws::Http::URI("http://127.0.0.1:10000/devstoreaccount1/box/a%20b"), {}};
  // Added unsorted and with a capital letter in "Comp". The signed form has lower-case names in
  // sorted order (comp, prefix, restype) and the values unencoded, as in "p/q r".
  request.uri.AddQueryStringParameter("restype", "container");
  request.uri.AddQueryStringParameter("Comp", "list");
  request.uri.AddQueryStringParameter("prefix", "p/q r");
  // The spaces around the date must be trimmed, and a content length of 0 is signed as an empty
  // line, not as "0".
  request.headers = {{"x-ms-version", "2019-12-12"},
                     {"x-ms-date", " Sat, 19 Dec 2026 00:00:00 GMT "},
                     {"content-length", "0"},
                     {"x-ms-range", "bytes=0-3"}};
  EXPECT_EQ(SharedKeyStringToSign("devstoreaccount1", request),
            "GET\n\n\n\n\n\n\n\n\n\n\n\n"
            "x-ms-date:Sat, 19 Dec 2026 00:00:00 GMT\nx-ms-range:bytes=0-3\nx-ms-version:2019-12-12\n"
            "/devstoreaccount1/devstoreaccount1/box/a%20b\ncomp:list\nprefix:p/q r\nrestype:container");
  // A length other than 0 is signed as it stands, on the third line after the method, hence the
  // two empty lines before 16.
  request.headers["content-length"] = "16";
  EXPECT_NE(SharedKeyStringToSign("devstoreaccount1", request).find("GET\n\n\n16\n"), std::string::npos);
}

TEST(ServiceDocumentsTest, ErrorsAndListingsAreReadFromWhateverCame) {
  // A code in the header wins over the one in the body, and the body is used when the header has
  // none. A body that is no XML, has another root than Error, or takes its code from a DTD entity
  // leaves the code empty and does not throw.
  const struct {
    std::string header;
    std::string body;
    std::string code;
    std::string message;
  } errors[] = {
      {"", "<?xml version=\"1.0\"?><Error><Code>BlobNotFound</Code><Message>gone</Message></Error>", "BlobNotFound",
       "gone"},
      {"ContainerNotFound", "<Error><Code>Other</Code></Error>", "ContainerNotFound", ""},
      {"AuthorizationFailure", "", "AuthorizationFailure", ""},
      {"", "not xml at all", "", ""},
      {"", "<Other><Code>X</Code></Other>", "", ""},
      {"", "<!DOCTYPE x [<!ENTITY e \"boom\">]><Error><Code>&e;</Code></Error>", "", ""},
  };
  for (const auto& e : errors) {
    const request_result result = ParseErrorResponse(409, e.header, e.body);
    EXPECT_EQ(result.http_status_code, 409);
    EXPECT_EQ(result.extended_error_code, e.code) << e.body;
    EXPECT_EQ(result.extended_error_message, e.message) << e.body;
  }

  // The second blob has no usable length and no date. It must stay in the listing with size 0 and
  // not spoil the entry before it.
  const list_blob_result_segment segment = ParseBlobListing(
      "<EnumerationResults><Blobs><Blob><Name>a</Name><Properties><Content-Length>5</Content-Length>"
      "<Last-Modified>Thu, 01 Jan 1970 00:01:00 GMT</Last-Modified></Properties></Blob>"
      "<Blob><Name>b</Name><Properties><Content-Length>oops</Content-Length></Properties></Blob></Blobs>"
      "<NextMarker>m</NextMarker></EnumerationResults>");
  // Fatal, because the checks that follow index both results.
  ASSERT_EQ(segment.results.size(), 2u);
  EXPECT_EQ(segment.results[0].name, "a");
  EXPECT_EQ(segment.results[0].properties.size, 5u);
  // One minute after the epoch is 60 seconds.
  EXPECT_EQ(segment.results[0].properties.last_modified, 60);
  EXPECT_EQ(segment.results[1].properties.size, 0u);
  EXPECT_EQ(segment.next.next_marker, "m");
  // Unlike an error body, a listing that can't be read must throw; an empty result would look like
  // an empty container.
  for (const char* bad : {"", "<Error/>", "<EnumerationResults"}) {
    EXPECT_THROW(ParseBlobListing(bad), storage_exception) << bad;
  }
}

/// Accepts connections and never answers.
class SilentServer {
 public:
  // The port is left at 0, so the system picks a free one, and getsockname() reads back which.
  // After listen() the kernel completes connections by itself, so a client can connect and send
  // although the test never calls Accept().
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closes the listening socket only. A descriptor returned by Accept() belongs to the caller.
  ~SilentServer() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  /// The next connection; -1 when none comes within 10 s.
  int Accept() {
    pollfd descriptor{fd_, POLLIN, 0};
    // accept() alone could block for good; waiting in poll() first turns a missing connection into
    // a test failure.
    return ::poll(&descriptor, 1, 10000) > 0 ? ::accept(fd_, nullptr, nullptr) : -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(BlobClientLimitsTest, ARequestEndsAtItsTimeLimitOrWhenCancelled) {
  SilentServer server;
  const cloud_storage_account account = cloud_storage_account::development_storage_account(
      "http://127.0.0.1:" + std::to_string(server.Port()) + "/devstoreaccount1");
  blob_request_options options;
  options.maximum_execution_time = std::chrono::milliseconds(200);
  const cloud_blob_client client(account, options);
  const cloud_blob_container container = client.get_container_reference("box");

  // Nobody answers, so the 200 ms limit ends the request. Status 0 without a response sets this
  // apart from an error the server sent.
  const request_result limited = FailureOf([&] { container.exists_async().get(); });
  EXPECT_EQ(limited.http_status_code, 0);
  EXPECT_FALSE(limited.is_response_available);

  // The caller's cancellation is told apart from the limit.
  options.maximum_execution_time = std::chrono::hours(1);
  const cloud_blob_client patient(account, options);
  pplx::cancellation_token_source source;
  auto task = patient.get_container_reference("box").exists_async(source.get_token());
  source.cancel();
  // Cancellation has to surface as pplx::task_canceled, not as the storage_exception that the time
  // limit gives.
  EXPECT_THROW(task.get(), pplx::task_canceled);
}

/// One request from the connection, headers and body; "" when the peer
/// ends it first or is silent for 10 s.
std::string ReadRequest(int connection) {
  std::string request;
  char buffer[65536];
  // The full length of the request, unknown (npos) until the blank line after the headers has
  // arrived.
  size_t wanted = std::string::npos;
  while (wanted == std::string::npos || request.size() < wanted) {
    pollfd descriptor{connection, POLLIN, 0};
    // The 10 s apply to each wait, not to the whole request, so a large body may take longer as
    // long as bytes keep coming.
    const ssize_t n = ::poll(&descriptor, 1, 10000) > 0 ? ::read(connection, buffer, sizeof(buffer)) : -1;
    if (n <= 0) {
      return "";
    }
    request.append(buffer, static_cast<size_t>(n));
    const size_t end = request.find("\r\n\r\n");
    if (wanted == std::string::npos && end != std::string::npos) {
      const size_t at = request.find("Content-Length:");
      // The header name with its colon is 15 characters long. With the blank line found at 100 and
      // a Content-Length of 16, 100 + 4 + 16 = 120 bytes are wanted. A match beyond `end` lies in
      // the body and is ignored, and no header means no body.
      wanted = end + 4 + (at == std::string::npos || at > end ? 0 : std::stoul(request.substr(at + 15)));
    }
  }
  return request;
}

void Answer(int connection, const std::string& status) {
  // The zero length tells the client that the answer is complete, and keep-alive lets it hold on
  // to the connection for its next request.
  const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(::write(connection, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
}

// A server closes connections it keeps open once they idle; an upload on
// one that the client still holds fails while its body is written, and goes
// out once more, whole, on a new connection.
TEST(BlobClientLimitsTest, AnUploadOnAConnectionTheServerClosedGoesOutAgain) {
  SilentServer server;
  const cloud_blob_client client(cloud_storage_account::development_storage_account(
                                     "http://127.0.0.1:" + std::to_string(server.Port()) + "/devstoreaccount1"),
                                 blob_request_options{});
  const cloud_blob_container container = client.get_container_reference("box");
  // Not waited for yet, since this same thread has to play the server and answer first.
  pplx::task<bool> exists = container.exists_async();
  const int first = server.Accept();
  ASSERT_GE(first, 0);
  ASSERT_FALSE(ReadRequest(first).empty());
  Answer(first, "200 OK");
  // The answer must have been taken in before the close that follows, so that the client is left
  // with an idle connection and not a failed request.
  ASSERT_TRUE(exists.get());
  ::close(first);

  // Has to outlive upload.get(), because the stream reads from it in place, for the second sending
  // too.
  const std::string data(4 << 20, 'd');
  concurrency::streams::rawptr_buffer<uint8_t> source(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  pplx::task<void> upload =
      container.get_block_blob_reference("blob").upload_from_stream_async(source.create_istream(), UINT64_MAX);
  // The first connection is closed, so the repeated upload can only arrive as a new one.
  const int second = server.Accept();
  ASSERT_GE(second, 0) << "the upload was not sent again";
  const std::string request = ReadRequest(second);
  // Fatal, because the subtraction below would wrap around for a shorter request, such as the ""
  // of a failed read.
  ASSERT_GE(request.size(), data.size());
  // The body is the end of the request. Comparing all 4 MiB shows that the second sending began
  // again at the first byte of the source.
  EXPECT_EQ(request.substr(request.size() - data.size()), data);
  Answer(second, "201 Created");
  EXPECT_NO_THROW(upload.get());
  ::close(second);
}

}  // namespace
