// Signed S3 transfers by curl's easy interface (its own SigV4, which the
// S3 server of the tests checks) into and out of the caller's memory: the
// baselines the benchmarks set the object-store clients against.
#pragma once

#include <curl/curl.h>

#include <string>

#include "CurlMemory.h"
#include "S3rverPeer.h"

namespace bench_support {

/// An easy handle that signs with curl's SigV4 (the server checks it).
class Easy {
 public:
  Easy() : easy_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    const std::string user = std::string(S3rverPeer::kAccessKeyId) + ":" + S3rverPeer::kSecretKey;
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(easy_, CURLOPT_USERPWD, user.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
  ~Easy() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  bool Get(const std::string& url, Memory& memory) {
    memory.used = 0;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &IntoMemory);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &memory);
    return Perform() == 200;
  }
  bool Put(const std::string& url, Memory& memory) {
    memory.used = 0;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(memory.size));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &FromMemory);
    curl_easy_setopt(easy_, CURLOPT_READDATA, &memory);
    discard_.used = 0;
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &IntoMemory);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &discard_);
    return Perform() == 200;
  }

 private:
  long Perform() {
    long code = 0;
    if (curl_easy_perform(easy_) != CURLE_OK ||
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
      return 0;
    }
    return code;
  }

  CURL* easy_;
  curl_slist* headers_;
  // The answer's body, which a PUT does not read; one per handle, so that
  // handles run on threads of their own.
  char sink_[256] = {};
  Memory discard_{sink_, sizeof(sink_), 0};
};

}  // namespace bench_support
