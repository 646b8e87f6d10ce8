#include "Python/ConnectBinding.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Python/Internal/Docstrings.h"
#include "Python/PythonConnectWrapper.h"

namespace PythonModule {

namespace py = pybind11;

namespace {

using Wrapper = PythonConnectWrapper;

py::str Utf8(const std::string& text) {
  // A field that is not UTF-8 raises the interpreter's decoding error.
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (decoded == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(decoded);
}

py::dict DataStoreInfoToDict(const DataStoreInfoResult& info) {
  py::dict dict;
  dict["name"] = Utf8(info.name);
  dict["access_key"] = Utf8(info.accessKey);
  dict["secret_key"] = Utf8(info.secretKey);
  dict["bucket_name"] = Utf8(info.bucketName);
  dict["region"] = Utf8(info.region);
  dict["endpoint"] = Utf8(info.endpoint);
  dict["url_expiration_minutes"] = py::int_(info.urlExpirationMinutes);
  dict["use_virtual_addressing"] = py::bool_(info.useVirtualAddressing);
  dict["kind"] = Utf8(info.kind);
  dict["key_id"] = Utf8(info.keyId);
  dict["rekey_state"] = Utf8(info.rekeyState);
  return dict;
}

py::dict ListingDict(const ListExternalFilesResult& result) {
  py::dict dict;
  py::list paths;
  for (const std::string& path : result.filePaths) {
    paths.append(Utf8(path));
  }
  py::list ids;
  for (uint64_t id : result.fileIds) {
    ids.append(py::int_(id));
  }
  dict["file_paths"] = paths;
  dict["file_ids"] = ids;
  dict["has_more"] = py::bool_(result.hasMore);
  dict["cursor"] = Utf8(result.cursor);
  return dict;
}

}  // namespace

void BindConnect(py::module_& module, const char* classDoc) {
  using py::arg;
  const py::call_guard<py::gil_scoped_release> released;
  py::class_<Wrapper, std::shared_ptr<Wrapper>>(module, "Connect", classDoc)
      .def(
          "add_data_store",
          [](Wrapper& w, const std::string& name, const std::string& accessKey, const std::string& secretKey,
             const std::string& bucketName, const std::string& region, const std::string& endpoint,
             uint32_t urlExpirationMinutes, bool useVirtualAddressing) {
            std::optional<DataStoreInfoResult> result;
            {
              py::gil_scoped_release unlocked;
              result = w.AddDataStore(name, accessKey, secretKey, bucketName, region, endpoint, urlExpirationMinutes,
                                      useVirtualAddressing);
            }
            return DataStoreInfoToDict(*result);
          },
          arg("name"), arg("access_key"), arg("secret_key"), arg("bucket_name"), arg("region"), arg("endpoint") = "",
          arg("url_expiration_minutes") = 10080, arg("use_virtual_addressing") = false,
          ORVIK_DOC("Add a new S3 data store.") ORVIK_ARGS ORVIK_ARG("name: Unique name for the data store")
              ORVIK_ARG("access_key: S3 access key ID") ORVIK_ARG("secret_key: S3 secret access key")
                  ORVIK_ARG("bucket_name: S3 bucket name") ORVIK_ARG("region: AWS region (e.g., \"us-east-1\")")
                      ORVIK_ARG("endpoint: Custom S3 endpoint URL with scheme; must start with \"http://\" or")
                          "\n                               \"https://\" (default: empty, HTTPS to the service)"
                          ORVIK_ARG("url_expiration_minutes: Presigned URL expiration in minutes (default: 10080 = "
                                    "7 days)")
                              ORVIK_ARG("use_virtual_addressing: Use virtual-hosted-style addressing (default: False)")
                                  ORVIK_RETURNS("Dictionary with data store information including name, kind, "
                                                "key_id and rekey_state") ORVIK_RAISES
                                      ORVIK_ARG("PermissionError: If the user is not a kelsum admin")
                                          ORVIK_ARG("ValueError: If the endpoint is malformed")
                                              ORVIK_ARG("FileExistsError: If the name is already in use")
                                                  ORVIK_DOC_END)
      .def("remove_data_store", &Wrapper::RemoveDataStore, arg("name"),
           ORVIK_DOC("Remove a data store by name.") ORVIK_ARGS ORVIK_ARG("name: Name of the data store to remove")
               ORVIK_RAISES ORVIK_ARG("KeyError: If no data store has this name")
                   ORVIK_ARG("RuntimeError: If files are still linked to the data store") ORVIK_DOC_END,
           released)
      .def(
          "list_data_stores",
          [](Wrapper& w) {
            std::vector<DataStoreInfoResult> results;
            {
              py::gil_scoped_release unlocked;
              results = w.ListDataStores();
            }
            py::list list;
            for (const DataStoreInfoResult& info : results) {
              list.append(DataStoreInfoToDict(info));
            }
            return list;
          },
          ORVIK_DOC("List all data stores.") ORVIK_RETURNS("List of dictionaries with data store information")
              ORVIK_RAISES ORVIK_ARG("PermissionError: If the user is not a kelsum admin") ORVIK_DOC_END)
      .def(
          "get_data_store",
          [](Wrapper& w, const std::string& name) -> py::object {
            std::optional<DataStoreInfoResult> result;
            {
              py::gil_scoped_release unlocked;
              result = w.GetDataStore(name);
            }
            if (!result) {
              return py::none();
            }
            return DataStoreInfoToDict(*result);
          },
          arg("name"),
          ORVIK_DOC("Get a data store by name.") ORVIK_ARGS ORVIK_ARG("name: Name of the data store")
              ORVIK_RETURNS("Dictionary with data store information (with its secret key), or None if not found")
                  ORVIK_RAISES ORVIK_ARG("PermissionError: If the user is not a kelsum admin") ORVIK_DOC_END)
      .def("rekey_data_store", &Wrapper::RekeyDataStore, arg("name"), arg("new_access_key"), arg("new_secret_key"),
           ORVIK_DOC("Rotate credentials for a data store.") ORVIK_ARGS ORVIK_ARG("name: Name of the data store")
               ORVIK_ARG("new_access_key: New S3 access key ID") ORVIK_ARG("new_secret_key: New S3 secret access key")
                   ORVIK_RAISES ORVIK_ARG("KeyError: If no data store has this name")
                       ORVIK_ARG("RuntimeError: If the new credentials cannot read a linked object") ORVIK_DOC_END,
           released)
      .def("link_file", &Wrapper::LinkFile, arg("file_path"), arg("data_store_name"), arg("object_id"),
           arg("size") = py::none(), arg("checksum") = "",
           ORVIK_DOC("Link an S3 object as an external file in the kelsum.") ORVIK_ARGS
               ORVIK_ARG("file_path: Path in the kelsum for the new file")
                   ORVIK_ARG("data_store_name: Name of the data store containing the object")
                       ORVIK_ARG("object_id: S3 object key")
                           ORVIK_ARG("size: Optional object size in bytes (skips S3 HeadObject together with checksum)")
                               ORVIK_ARG("checksum: Optional checksum or ETag (skips S3 HeadObject together with size)")
                                   ORVIK_RAISES ORVIK_ARG("PermissionError: If the user is not a kelsum admin")
                                       ORVIK_ARG("FileExistsError: If an entry exists at the path") ORVIK_DOC_END,
           released)
      .def("link_http_file", &Wrapper::LinkHttpFile, arg("file_path"), arg("url"), arg("size") = py::none(),
           ORVIK_DOC("Link an HTTP URL as an external file in the kelsum.") ORVIK_ARGS
               ORVIK_ARG("file_path: Path in the kelsum for the new file") ORVIK_ARG("url: URL of the file content")
                   ORVIK_ARG("size: Optional size in bytes; when given, the access check and the size validation")
                       "\n                               are skipped (for bulk operations where the size is known "
                       "in advance)" ORVIK_RAISES ORVIK_ARG("FileExistsError: If an entry exists at the path")
                           ORVIK_DOC_END,
           released)
      .def("update_http_file_url", &Wrapper::UpdateHttpFileUrl, arg("file_path"), arg("new_url"),
           arg("size") = py::none(),
           ORVIK_DOC("Update the URL of an existing HTTP link file.") ORVIK_ARGS
               ORVIK_ARG("file_path: Path of the HTTP link file") ORVIK_ARG("new_url: New URL of the file content")
                   ORVIK_ARG("size: Optional size in bytes; when given, the access check and the size validation")
                       "\n                               are skipped (for bulk operations where the size is known "
                       "in advance)" ORVIK_RAISES ORVIK_ARG("FileNotFoundError: If there is no file at the path")
                           ORVIK_DOC_END,
           released)
      .def("unlink_file", &Wrapper::UnlinkFile, arg("file_path"),
           ORVIK_DOC("Remove an external file link from the kelsum.") ORVIK_ARGS
               ORVIK_ARG("file_path: Path of the external file to remove") ORVIK_RAISES
                   ORVIK_ARG("ValueError: If the path is not an external file (it is left as it is)")
                       ORVIK_ARG("FileNotFoundError: If there is no entry at the path") ORVIK_DOC_END,
           released)
      .def(
          "list_external_files",
          [](Wrapper& w, const std::string& dataStoreName, uint32_t limit, const std::string& cursor) {
            std::optional<ListExternalFilesResult> result;
            {
              py::gil_scoped_release unlocked;
              result = w.ListExternalFiles(dataStoreName, limit, cursor);
            }
            return ListingDict(*result);
          },
          arg("data_store_name"), arg("limit") = 100, arg("cursor") = "",
          ORVIK_DOC("List external files linked to a data store.") ORVIK_ARGS
              ORVIK_ARG("data_store_name: Name of the data store")
                  ORVIK_ARG("limit: Maximum number of results (default: 100)")
                      ORVIK_ARG("cursor: Opaque pagination token from a previous call (default: start from the "
                                "beginning)")
                          ORVIK_RETURNS("Dictionary with \"file_paths\" (list), \"file_ids\" (list of int), "
                                        "\"has_more\" (bool) and \"cursor\" (str)") ORVIK_RAISES
                              ORVIK_ARG("KeyError: If no data store has this name") ORVIK_DOC_END)
      .def("count_external_files", &Wrapper::CountExternalFiles, arg("data_store_name"),
           ORVIK_DOC("Count external files linked to a data store (no path resolution).") ORVIK_ARGS
               ORVIK_ARG("data_store_name: Name of the data store") ORVIK_RETURNS("Number of linked files")
                   ORVIK_RAISES ORVIK_ARG("KeyError: If no data store has this name") ORVIK_DOC_END,
           released)
      .def("are_data_stores_available", &Wrapper::AreDataStoresAvailable,
           ORVIK_DOC("Check if data stores can be managed on this kelsum.") ORVIK_TEXT("")
               ORVIK_TEXT("Verifies that the kelsum's format version supports external files (V9 and later)")
                   ORVIK_TEXT("and that the feature has been configured.")
                       ORVIK_RETURNS("True if data stores are available, False otherwise") ORVIK_DOC_END,
           released);
}

}  // namespace PythonModule
