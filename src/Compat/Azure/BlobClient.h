// Blob-service requests over cpprestsdk's HTTP client: containers and block
// blobs, each request signed with the account's key and answered by a pplx
// task that runs on cpprestsdk's thread pool. Downloads write straight into
// the caller's stream and uploads read straight from it, so block data is
// never copied here. The HTTP client's own headers stay in the source file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <cpprest/streams.h>
#include <pplx/pplxtasks.h>

#include "Compat/Azure/ServiceDocuments.h"
#include "Compat/Azure/StorageAccount.h"

namespace azure {
namespace storage {

/// Options every request of a client inherits.
struct blob_request_options {
  /// A request that neither sends nor receives for this long fails.
  std::chrono::seconds noactivity_timeout{60};
  /// The service's own limit for one request, sent with each request.
  std::chrono::seconds server_timeout{30};
  /// The whole request, from start to its last byte; fails with a
  /// storage_exception (status 0) when it is reached.
  std::chrono::milliseconds maximum_execution_time{30000};
};

class cloud_blob_container;
class cloud_block_blob;

/// The requests of one account; connections are kept and reused between
/// requests. Copies share them. Safe for use from several threads.
class cloud_blob_client {
 public:
  cloud_blob_client(const cloud_storage_account& account, blob_request_options options);

  cloud_blob_container get_container_reference(const std::string& name) const;
  const blob_request_options& default_request_options() const;

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

class cloud_blob_container {
 public:
  pplx::task<bool> exists_async(const pplx::cancellation_token& token = pplx::cancellation_token::none()) const;
  /// True when it was created, false when it existed already.
  pplx::task<bool> create_if_not_exists_async(
      const pplx::cancellation_token& token = pplx::cancellation_token::none()) const;
  pplx::task<void> delete_container_async(
      const pplx::cancellation_token& token = pplx::cancellation_token::none()) const;
  /// A flat listing of at most `maxResults` blobs whose names begin with
  /// `prefix`, from `token` on.
  pplx::task<list_blob_result_segment> list_blobs_segmented_async(
      const std::string& prefix, int maxResults, const continuation_token& token,
      const pplx::cancellation_token& cancel = pplx::cancellation_token::none()) const;

  cloud_block_blob get_block_blob_reference(const std::string& name) const;
  const std::string& name() const { return name_; }

 private:
  friend class cloud_blob_client;
  friend class cloud_block_blob;
  cloud_blob_container(std::shared_ptr<cloud_blob_client::impl> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  std::shared_ptr<cloud_blob_client::impl> client_;
  std::string name_;
};

/// One blob by its name, which goes into the path byte for byte ("x", "/x"
/// and "//x" are three blobs). Each request of a blob whose name is empty
/// fails at the call with InvalidArgumentException: it would name the
/// container.
class cloud_block_blob {
 public:
  /// Writes the blob's bytes [offset, offset + length) into `target`; fewer
  /// when the blob ends first. A range starting past the end fails (416).
  /// The task's value is the count written.
  pplx::task<size_t> download_range_to_stream_async(
      concurrency::streams::ostream target, uint64_t offset, uint64_t length,
      const pplx::cancellation_token& token = pplx::cancellation_token::none()) const;
  /// Fills properties() from the service.
  pplx::task<void> download_attributes_async(
      const pplx::cancellation_token& token = pplx::cancellation_token::none());
  /// Uploads `length` bytes of `source` (all it holds when `length` is
  /// UINT64_MAX) as the whole blob.
  pplx::task<void> upload_from_stream_async(
      concurrency::streams::istream source, uint64_t length,
      const pplx::cancellation_token& token = pplx::cancellation_token::none()) const;
  pplx::task<void> delete_blob_async(const pplx::cancellation_token& token = pplx::cancellation_token::none()) const;

  const std::string& name() const { return name_; }
  const blob_properties& properties() const { return *properties_; }

 private:
  friend class cloud_blob_container;
  cloud_block_blob(cloud_blob_container container, std::string name)
      : container_(std::move(container)), name_(std::move(name)), properties_(std::make_shared<blob_properties>()) {}

  cloud_blob_container container_;
  std::string name_;
  // Shared with the request that fills it, which may outlive this reference.
  std::shared_ptr<blob_properties> properties_;
};

/// Sizes cpprestsdk's thread pool, once per process before its first use;
/// std::runtime_error when the pool exists already.
void InitializeThreadPool(size_t threads);

}  // namespace storage
}  // namespace azure
