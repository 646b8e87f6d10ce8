// What the HTTP store's tests share: one nginx for the whole program, whose
// locations play the servers the store meets (files with and without etags,
// S3 error documents, a remote cache's verdicts, refusals, a slow peer, an
// echo of the request a cache would receive), and the objects it serves.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "NginxPeer.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"

namespace http_test {

inline std::string S3Error(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message><RequestId>r1</RequestId></Error>";
}

inline std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xf]);
  }
  return text;
}

/// `size` bytes that differ at every offset from those of another seed.
inline std::string Bytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random());
  }
  return bytes;
}

/// The bytes of /forged.bin, and the bytes whose MD5 its etag claims.
inline const std::string& ForgedBytes() {
  static const std::string bytes = Bytes(5000, 7);
  return bytes;
}
inline const std::string& GenuineBytes() {
  static const std::string bytes = Bytes(5000, 8);
  return bytes;
}

inline std::string Locations() {
  const auto error = [](const std::string& path, int status, const std::string& body) {
    return "location = " + path + " { default_type application/xml; return " + std::to_string(status) + " '" + body +
           "'; }\n";
  };
  return error("/s3/expired", 403, S3Error("AccessDenied", "Request has expired")) +
         error("/s3/denied", 403, S3Error("AccessDenied", "Access Denied")) +
         error("/s3/slowdown", 503, S3Error("SlowDown", "Please reduce your request rate.")) +
         error("/s3/notanerror", 500, "<Fault><Code>X</Code><Message>Y</Message></Fault>") +
         error("/s3/codeonly", 400, "<Error><Code>InvalidArgument</Code></Error>") +
         // The fuzz search's answer: a processing instruction before the
         // document, and a code that spells the request's query.
         error("/s3/echoed", 403, "<?xUFF-8ml ver*i?><Error><Code>AccessCodeDsig=xed</Code></Error>") +
         "location = /s3/emptynotfound { return 404; }\n"
         "location = /status/503 { return 503; }\n"
         "location = /headforbidden.bin { if ($request_method = HEAD) { return 403; } }\n"
         "location = /noetag.bin { etag off; }\n"
         "location = /forged.bin { etag off; add_header ETag '\"" +
         Md5Hex(GenuineBytes()) +
         "\"'; }\n"
         "location = /cache/hit { add_header x-amz-meta-cache-status hit; }\n"
         "location = /cache/HIT { add_header x-amz-meta-cache-status HIT; }\n"
         "location = /cache/miss { add_header x-amz-meta-cache-status MiSs; }\n"
         "location = /cache/hitting { add_header x-amz-meta-cache-status hitting; }\n"
         "location = /cache/empty { add_header x-amz-meta-cache-status ''; }\n"
         "location /slow/ { limit_rate 2000; }\n"
         "location = /via { default_type text/plain; return 200 'via:$http_via'; }\n"
         "location /norange/ { max_ranges 0; }\n"
         "location /echo/ { default_type text/plain; return 206 "
         "'$http_host|$http_orvik_http_scheme|$http_orvik_http_store|$http_range|$request_uri'; }\n";
}

/// The server of this test program, started on first use, with its files.
inline test_support::NginxPeer& Peer() {
  static test_support::NginxPeer* const peer = [] {
    AwsSdkManager::InitApi();
    auto* started = new test_support::NginxPeer(ORVIK_NGINX, Locations());
    started->Put("object.bin", Bytes(64 * 1024, 1));
    started->Put("a+b.bin", "plus sign");
    started->Put("a b.bin", "blank");
    started->Put("empty.bin", "");
    started->Put("headforbidden.bin", Bytes(5000, 2));
    started->Put("noetag.bin", "no etag here");
    started->Put("forged.bin", ForgedBytes());
    for (const char* name : {"hit", "HIT", "miss", "hitting", "empty"}) {
      started->Put(std::string("cache/") + name, "cached");
    }
    started->Put("slow/object.bin", Bytes(12000, 3));
    started->Put("norange/small.bin", Bytes(100, 4));
    return started;
  }();
  return *peer;
}

inline const std::string& ObjectBytes() {
  static const std::string bytes = Bytes(64 * 1024, 1);
  return bytes;
}

}  // namespace http_test
