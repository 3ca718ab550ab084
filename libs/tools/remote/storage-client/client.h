// The file-storage client: one operation per storage endpoint, sent to the base URL that the
// discovery service gives for "file-storage" (looked up again and repeated on network
// failures, three attempts at most). Uploads stream their multipart body from a producer task
// through a small pipe, so a file is never held in memory as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/tools/remote/discovery-client/wrapper.h"
#include "libs/tools/remote/http_client.h"

namespace tools::storage_client {

using platform::json::Field;

// "file not found": GetFromStorage's answer to 404, recognised by identity through wrapping.
extern const platform::Error kFileNotFound;

// A readable byte source: the bytes put into `buf`, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual platform::Result<size_t> Read(char* buf, size_t size) = 0;
};

// A byte source over a text held in memory.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  platform::Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct ResponseFileMeta {
  static constexpr std::string_view kName = "ResponseFileMeta";
  std::string RelativePath, Name, OriginalName, BucketName;
  bool IsDirectory = false;
  std::string CreateDate;  // RFC 3339
  bool IsTemporary = false;
  int64_t TimeToLiveNanoseconds = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("relative_path", &ResponseFileMeta::RelativePath), Field("name", &ResponseFileMeta::Name),
                      Field("original_name", &ResponseFileMeta::OriginalName),
                      Field("bucket_name", &ResponseFileMeta::BucketName),
                      Field("is_directory", &ResponseFileMeta::IsDirectory),
                      Field("create_date", &ResponseFileMeta::CreateDate),
                      Field("is_temporary", &ResponseFileMeta::IsTemporary),
                      Field("time_to_live_nanoseconds", &ResponseFileMeta::TimeToLiveNanoseconds)};
  }
};

struct RequestMoveToStaticStorage {
  static constexpr std::string_view kName = "RequestMoveToStaticStorage";
  std::string RelativeStaticPath, BucketName, FileName;
  static constexpr auto Fields() {
    return std::tuple{Field("relative_static_path", &RequestMoveToStaticStorage::RelativeStaticPath),
                      Field("bucket_name", &RequestMoveToStaticStorage::BucketName),
                      Field("file_name", &RequestMoveToStaticStorage::FileName)};
  }
};

struct RequestPutFile {
  ByteSource* File = nullptr;
  std::string Filename;
};

struct RequestPutFileTmp {
  ByteSource* File = nullptr;
  std::string Filename;
  int64_t TimeToLiveNanoseconds = 0;
};

// A downloaded body and its declared length (-1 when the answer declares none).
struct Download {
  std::unique_ptr<ByteSource> body;
  int64_t length = -1;
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual platform::Status Delete(const platform::Context& ctx, const std::string& path) = 0;
  virtual platform::Result<ResponseFileMeta> GetFileInfo(const platform::Context& ctx, const std::string& path) = 0;
  virtual platform::Result<Download> GetFromStatic(const platform::Context& ctx, const std::string& path, bool zip) = 0;
  virtual platform::Result<Download> GetFromStorage(const platform::Context& ctx, const std::string& path, bool zip) = 0;
  virtual platform::Status HealthCheck(const platform::Context& ctx) = 0;
  virtual platform::Status MakePermanent(const platform::Context& ctx, const std::string& path) = 0;
  virtual platform::Status MakeTmp(const platform::Context& ctx, const std::string& path, int64_t ttl_ns) = 0;
  virtual platform::Result<ResponseFileMeta> MoveToStaticStorage(const platform::Context& ctx,
                                                                 const RequestMoveToStaticStorage& req) = 0;
  virtual platform::Result<ResponseFileMeta> PutFile(const platform::Context& ctx, const RequestPutFile& req) = 0;
  virtual platform::Result<ResponseFileMeta> PutFileTmp(const platform::Context& ctx, const RequestPutFileTmp& req) = 0;
  virtual platform::Result<ResponseFileMeta> SaveFileToBucket(const platform::Context& ctx, const std::string& path) = 0;
  virtual platform::Result<ResponseFileMeta> UnpackZip(const platform::Context& ctx, const std::string& path) = 0;
};

// The client; `options` configure its DiscoveryWrapper (logging, tests' backoff).
std::unique_ptr<Interface> NewClient(remote::HTTPClientService& http, discovery_client::Interface& discovery,
                                     std::string service_name,
                                     const std::vector<discovery_client::DiscoveryOption>& options = {});

}  // namespace tools::storage_client
