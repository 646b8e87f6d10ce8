// The SigV4 signer against the signing examples of the S3 documentation:
// their canonical requests, strings to sign and signatures, for header
// authentication and for a presigned URL.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Compat/Auth/AWSAuthV4Signer.h"

using Aws::Auth::AWSCredentials;
using Aws::Client::AWSAuthV4Signer;
using Aws::Http::HttpMethod;
using Aws::Http::HttpRequest;
using Aws::Http::URI;

namespace {

const AWSCredentials kExampleCredentials("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
const auto kExampleTime = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

AWSAuthV4Signer ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy policy) {
  return AWSAuthV4Signer(kExampleCredentials, "s3", "us-east-1", policy);
}

TEST(AWSAuthV4SignerTest, GetObjectWithRangeMatchesThePublishedExample) {
  HttpRequest request(URI("https://examplebucket.s3.amazonaws.com/test.txt"), HttpMethod::HTTP_GET);
  request.SetHeaderValue("Range", "bytes=0-9");
  ASSERT_TRUE(ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy::Always).SignRequest(request, kExampleTime));

  const auto signature = ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy::Always)
                             .ComputeSignature(request, "20130524T000000Z", kEmptyHash);
  EXPECT_EQ(signature.canonicalRequest,
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\n"
            "x-amz-content-sha256:" +
                kEmptyHash +
                "\n"
                "x-amz-date:20130524T000000Z\n\n"
                "host;range;x-amz-content-sha256;x-amz-date\n" +
                kEmptyHash);
  EXPECT_EQ(signature.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(request.GetHeaderValue("authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(AWSAuthV4SignerTest, TheOtherPublishedHeaderExamples) {
  struct Case {
    std::string name;
    HttpMethod method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty: no body
    std::string signedHeaders;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"PUT Object",
       HttpMethod::HTTP_PUT,
       "https://examplebucket.s3.amazonaws.com/test$file.text",
       {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET Bucket lifecycle",
       HttpMethod::HTTP_GET,
       "https://examplebucket.s3.amazonaws.com/?lifecycle",
       {},
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET Bucket (list objects)",
       HttpMethod::HTTP_GET,
       "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {},
       "",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{URI(c.url), c.method};
    for (const auto& [name, value] : c.headers) {
      request.SetHeaderValue(name, value);
    }
    auto body = std::make_shared<std::stringstream>(c.body);
    if (!c.body.empty()) {
      request.AddContentBody(body);
    }
    ASSERT_TRUE(ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy::Always).SignRequest(request, kExampleTime));
    EXPECT_EQ(request.GetHeaderValue("authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=" +
                  c.signedHeaders + ", Signature=" + c.signature);
    if (!c.body.empty()) {
      // Hashing the payload left the body where it was, ready to be sent.
      EXPECT_EQ(body->tellg(), 0);
      EXPECT_EQ(body->str(), c.body);
    }
  }
}

TEST(AWSAuthV4SignerTest, PresignedUrlMatchesThePublishedExample) {
  HttpRequest request(URI("https://examplebucket.s3.amazonaws.com/test.txt"), HttpMethod::HTTP_GET);
  const auto signer = ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy::Never);
  ASSERT_TRUE(signer.PresignRequest(request, 86400, kExampleTime));
  EXPECT_EQ(request.GetUri().GetURIString(),
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  const auto signature = signer.ComputeSignature(request, "20130524T000000Z", "UNSIGNED-PAYLOAD");
  EXPECT_EQ(signature.canonicalRequest,
            "GET\n/test.txt\n"
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(signature.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "3bfa292879f6447bbcda7001decf97f4a54dc650c8942174ae0a9121cf58ad04");
}

TEST(AWSAuthV4SignerTest, CanonicalFormsOfKeysQueriesAndHeaders) {
  // Keys are encoded once per segment, the query is sorted by encoded name
  // and re-encoded, header values are trimmed and their inner spaces folded.
  HttpRequest request(URI("http://127.0.0.1:9000"), HttpMethod::HTTP_GET);
  request.GetUri().AddPathSegment("bucket");
  request.GetUri().AddPathSegments("my key+1~\xc3\xa9");
  request.GetUri().SetQueryString("?prefix=a%20b&marker=x+y&acl");
  request.SetHeaderValue("X-Amz-Meta-Note", "  two   words  ");
  request.SetHeaderValue("User-Agent", "not signed");
  const auto signer = ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy::Never);
  ASSERT_TRUE(signer.SignRequest(request, kExampleTime));
  EXPECT_EQ(request.GetHeaderValue("host"), "127.0.0.1:9000");
  EXPECT_EQ(request.GetHeaderValue("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  const auto signature = signer.ComputeSignature(request, "20130524T000000Z", "UNSIGNED-PAYLOAD");
  EXPECT_EQ(signature.canonicalRequest,
            "GET\n/bucket/my%20key%2B1~%C3%A9\nacl=&marker=x%2By&prefix=a%20b\n"
            "host:127.0.0.1:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20130524T000000Z\n"
            "x-amz-meta-note:two words\n\n"
            "host;x-amz-content-sha256;x-amz-date;x-amz-meta-note\nUNSIGNED-PAYLOAD");
}

TEST(AWSAuthV4SignerTest, RefusesWhatItCannotSign) {
  HttpRequest request(URI("https://h/k"), HttpMethod::HTTP_GET);
  for (const AWSCredentials& credentials :
       {AWSCredentials(), AWSCredentials("id", ""), AWSCredentials("", "secret")}) {
    const AWSAuthV4Signer signer(credentials, "s3", "us-east-1", AWSAuthV4Signer::PayloadSigningPolicy::Never);
    EXPECT_FALSE(signer.SignRequest(request, kExampleTime));
    EXPECT_FALSE(signer.PresignRequest(request, 60, kExampleTime));
  }
  const auto signer = ExampleSigner(AWSAuthV4Signer::PayloadSigningPolicy::Never);
  EXPECT_FALSE(signer.PresignRequest(request, 0, kExampleTime));
  EXPECT_FALSE(signer.PresignRequest(request, 604801, kExampleTime));
  EXPECT_TRUE(request.GetHeaders().empty());
  EXPECT_EQ(request.GetUri().GetQueryString(), "");
  EXPECT_TRUE(signer.PresignRequest(request, 604800, kExampleTime));
}

}  // namespace
