/*
 * Turns each storage operation into one HTTP request and maps the answer to a Status, file
 * metadata or a download. An operation fills in a Call, and Run carries it out: the discovery
 * wrapper supplies a base URL, the URL, headers and body are built for that attempt, and the
 * status code decides the result. Uploads add a MultipartBody, whose producer task reads the
 * caller's source and pushes pieces into a bounded queue while the transport pulls from the other
 * end. Its lifetime must cover the whole round trip, because the request holds a bare pointer to
 * it.
 */
#include "libs/tools/remote/storage-client/client.h"

#include <cstring>
#include <random>

#include "libs/tools/authentication/authentication.h"
#include "platform/core/executor.h"
#include "platform/core/sync.h"
#include "platform/json/record_read.h"

namespace tools::storage_client {

using platform::Error;
using platform::Result;
using platform::Status;

const Error kFileNotFound = Error::New("file not found");

Result<size_t> StringSource::Read(char* buf, size_t size) {
  // pos_ stays at or below the data size, so the subtraction cannot wrap. Once everything is read
  // it gives 0, which is the end signal of a ByteSource.
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace {

constexpr const char* kPrefix = "tools storage_client client ";

// Percent-encodes what a URL path cannot hold; "/" stays a separator.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift below non-negative and the argument of isalnum in its valid
  // range.
  for (unsigned char c : path) {
    // strchr also matches the terminating zero of its list, so a zero byte would count as kept;
    // the extra test on c sends it to the escape branch as "%00". A space (0x20) becomes "%20",
    // and "%" itself becomes "%25", so an already encoded path is encoded again.
    bool keep = std::isalnum(c) || std::strchr("-._~/$&+,:;=@", c) != nullptr;
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  // The mask leaves 0 to 15, one hex digit for each draw.
  for (int i = 0; i < 60; ++i) out += kHex[rd() & 15];
  return out;
}

std::string QuoteField(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Backslashes are escaped as well as quotes, so a backslash in the name cannot be taken for
    // the start of an escape: a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The multipart body of one upload attempt, produced by a task of its own into a small pipe.
class MultipartBody {
 public:
  MultipartBody(ByteSource& file, std::string filename, std::optional<int64_t> ttl, std::string word)
      : boundary_(RandomBoundary()), pipe_(4) {
    // The task starts in the constructor body, when the boundary, queue and mutex it uses already
    // exist. It holds the source by reference, so the source must outlive this object.
    producer_ = platform::Task([this, &file, filename = std::move(filename), ttl, word = std::move(word)] {
      Produce(file, filename, ttl, word);
    });
  }
  ~MultipartBody() {
    // Closing first makes a Push that is waiting on a full queue give up; joining before that
    // could block forever when the transport stopped reading early.
    pipe_.Close();
    producer_.Join();
  }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  // The reader the transport pulls from.
  Result<size_t> Read(char* buf, size_t size) {
    // A loop rather than a single test, so that an empty piece is skipped and not returned as 0,
    // which would mean the end of the body.
    while (pending_pos_ == pending_.size()) {
      auto next = pipe_.Pop(platform::Context::Background());
      // Both a failed Pop and a closed queue end the body. Produce records its error before it
      // closes the queue, so the error is already visible here and a broken source is not mistaken
      // for a complete upload.
      if (!next || !next->has_value()) {
        std::lock_guard lock(mu_);
        if (failed_) return failed_;
        return size_t{0};
      }
      pending_ = std::move(**next);
      pending_pos_ = 0;
    }
    size_t n = std::min(size, pending_.size() - pending_pos_);
    std::memcpy(buf, pending_.data() + pending_pos_, n);
    pending_pos_ += n;
    return n;
  }

 private:
  void Produce(ByteSource& file, const std::string& filename, std::optional<int64_t> ttl, const std::string& word) {
    auto push = [&](std::string s) { return pipe_.Push(platform::Context::Background(), std::move(s)).ok(); };
    auto end_with = [&](Error err) {
      std::lock_guard lock(mu_);
      failed_ = std::move(err);
    };
    if (!push("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + QuoteField(filename) +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n")) {
      end_with(Error::New(std::string(kPrefix) + word + " CreateFormFile failed"));
      pipe_.Close();
      return;
    }
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      auto n = file.Read(chunk.data(), chunk.size());
      if (!n) {
        end_with(n.error());
        pipe_.Close();
        return;
      }
      if (*n == 0) break;
      // substr makes a copy that the queue owns, which leaves chunk free for the next read.
      if (!push(chunk.substr(0, *n))) return;  // the request ended
    }
    // The leading line break ends the file part and belongs to the delimiter, not to the file's
    // bytes. Without a ttl the whole field is left out.
    if (ttl && !push("\r\n--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n" +
                     std::to_string(*ttl))) {
      end_with(Error::New(std::string(kPrefix) + word + " WriteField failed"));
      pipe_.Close();
      return;
    }
    if (!push("\r\n--" + boundary_ + "--\r\n")) {
      end_with(Error::New(std::string(kPrefix) + word + " Close failed"));
    }
    pipe_.Close();
  }

  std::string boundary_;
  platform::BoundedQueue<std::string> pipe_;
  std::string pending_;
  size_t pending_pos_ = 0;
  std::mutex mu_;
  Error failed_;
  platform::Task producer_;  // last: joined first
};

// Describes one operation for Run. The constructor takes what every operation needs; the remaining
// fields have defaults that an operation overrides before the call.
struct Call {
  Call(std::string w, std::string send, std::string m, std::string p)
      : word(std::move(w)), send_end(std::move(send)), method(std::move(m)), path(std::move(p)) {}
  std::string word;      // operation word in messages
  std::string send_end;  // "Get failed", "Put failed", …
  std::string method;
  std::string path;  // under the base URL, without the leading "/"
  std::string query;
  // Makes Run send Module-Name and Authentication; HealthCheck and PutFileTmp turn it off.
  bool module_headers = true;
  std::string body;
  std::string content_type;
  // Parses the body of a 2xx answer into ResponseFileMeta.
  bool decode = false;
  bool any_status = false;  // HealthCheck
  bool not_found = false;   // GetFromStorage: 404 is kFileNotFound
  bool stream = false;      // the body is handed back unread
  // Upload: a fresh multipart body per attempt.
  std::function<std::unique_ptr<MultipartBody>()> multipart;
};

class Client : public Interface {
 public:
  Client(remote::HTTPClientService& http, discovery_client::Interface& discovery, std::string name,
         const std::vector<discovery_client::DiscoveryOption>& options)
      : http_(http), wrapper_(discovery, "file-storage", options), service_name_(std::move(name)) {}

  Status Delete(const platform::Context& ctx, const std::string& path) override {
    return Run(ctx, Call("Delete", "Delete failed", "DELETE", "api/module/v1/storage/" + path)).error();
  }
  Result<ResponseFileMeta> GetFileInfo(const platform::Context& ctx, const std::string& path) override {
    Call c{"GetFileInfo", "Get failed", "GET", "api/module/v1/storage-meta/" + path};
    c.decode = true;
    return Meta(Run(ctx, c));
  }
  Result<Download> GetFromStatic(const platform::Context& ctx, const std::string& path, bool zip) override {
    Call c{"GetFromStatic", "Get failed", "GET", "api/module/v1/static/" + path};
    c.query = zip ? "zip=true" : "zip=false";
    c.stream = true;
    return AsDownload(Run(ctx, c));
  }
  Result<Download> GetFromStorage(const platform::Context& ctx, const std::string& path, bool zip) override {
    Call c{"Get", "Get failed", "GET", "api/module/v1/storage/" + path};
    c.query = zip ? "zip=true" : "zip=false";
    c.stream = true;
    c.not_found = true;
    return AsDownload(Run(ctx, c));
  }
  Status HealthCheck(const platform::Context& ctx) override {
    Call c{"HealthCheck", "Get failed", "GET", "api/health-check"};
    c.module_headers = false;
    c.any_status = true;
    return Run(ctx, c).error();
  }
  Status MakePermanent(const platform::Context& ctx, const std::string& path) override {
    return Run(ctx, Call("MakePermanent", "Post failed", "POST", "api/module/v1/storage/make-permanent/" + path)).error();
  }
  Status MakeTmp(const platform::Context& ctx, const std::string& path, int64_t ttl_ns) override {
    Call c{"MakeTmp", "Post failed", "POST", "api/module/v1/storage/make-temporary/" + path};
    // This key is written in camel case, unlike the snake-case names of the other JSON bodies
    // here.
    c.body = "{\"TimeToLiveNanoseconds\":" + std::to_string(ttl_ns) + "}";
    c.content_type = "application/json; charset=utf-8";
    return Run(ctx, c).error();
  }
  Result<ResponseFileMeta> MoveToStaticStorage(const platform::Context& ctx,
                                               const RequestMoveToStaticStorage& req) override {
    Call c{"MoveToStaticStorage", "Post failed", "POST", "api/module/v1/storage/move-to-static/" + req.RelativeStaticPath};
    // Encoding happens before Run, so a failure here returns without sending a request.
    auto body = platform::json::Encode(req);
    if (!body) return platform::Wrap(body.error(), std::string(kPrefix) + "MoveToStaticStorage Marshal failed");
    c.body = *body;
    c.content_type = "text/plain; charset=utf-8";  // what content sniffing makes of a JSON object
    c.decode = true;
    return Meta(Run(ctx, c));
  }
  Result<ResponseFileMeta> PutFile(const platform::Context& ctx, const RequestPutFile& req) override {
    Call c{"PutFile", "Put failed", "PUT", "api/module/v1/persistent-storage"};
    c.decode = true;
    // The request is copied into the lambda, but File is a pointer, so the source itself stays the
    // caller's and must live until PutFile returns.
    c.multipart = [req] { return std::make_unique<MultipartBody>(*req.File, req.Filename, std::nullopt, "PutFile"); };
    return Meta(Run(ctx, c));
  }
  Result<ResponseFileMeta> PutFileTmp(const platform::Context& ctx, const RequestPutFileTmp& req) override {
    Call c{"PutFileTmp", "Put failed", "PUT", "api/module/v1/storage"};
    c.decode = true;
    c.module_headers = false;
    c.multipart = [req] {
      return std::make_unique<MultipartBody>(*req.File, req.Filename, req.TimeToLiveNanoseconds, "PutFileTmp");
    };
    return Meta(Run(ctx, c));
  }
  Result<ResponseFileMeta> SaveFileToBucket(const platform::Context& ctx, const std::string& path) override {
    Call c{"SaveFileToBucket", "Post failed", "POST", "api/module/v1/storage/save-to-bucket/" + path};
    c.decode = true;
    return Meta(Run(ctx, c));
  }
  Result<ResponseFileMeta> UnpackZip(const platform::Context& ctx, const std::string& path) override {
    Call c{"UnpackZip", "Post failed", "POST", "api/module/v1/storage/unpack/" + path};
    c.decode = true;
    return Meta(Run(ctx, c));
  }

 private:
  struct Outcome {
    remote::HttpResponse resp;
    ResponseFileMeta meta;
  };

  static Result<ResponseFileMeta> Meta(Result<Outcome> r) {
    if (!r) return r.error();
    return r->meta;
  }
  static Result<Download> AsDownload(Result<Outcome> r) {
    if (!r) return r.error();
    Download d;
    // The size has to be taken before the body is moved out below. A Content-Length header, in
    // whatever letter case, then replaces it.
    d.length = static_cast<int64_t>(r->resp.body.size());
    for (const auto& [k, v] : r->resp.headers) {
      // The length test comes first because comparing 14 characters alone would also accept a
      // longer name that merely starts with Content-Length.
      if (k.size() == 14 && strncasecmp(k.c_str(), "Content-Length", 14) == 0) d.length = std::stoll(v);
    }
    d.body = std::make_unique<StringSource>(std::move(r->resp.body));
    return d;
  }

  Result<Outcome> Run(const platform::Context& ctx, const Call& call) {
    const std::string word = std::string(kPrefix) + call.word + " ";
    Outcome out;
    // The bool in the returned pair tells the wrapper whether another attempt may help: true for a
    // bad base URL, a transport failure or an undecodable body, false once the service's answer is
    // final.
    Status st = wrapper_.Do(ctx, [&](const platform::Context& c, const std::string& base) -> std::pair<bool, Error> {
      auto url = remote::Url::Parse(base);
      if (!url) return {true, platform::Wrap(url.error(), word + call.send_end)};
      // Replaces the path of the base URL, while its host and query are kept. A base query "a=1"
      // and a call query "zip=true" join to "a=1&zip=true".
      url->path = "/" + EscapePath(call.path);
      if (!call.query.empty()) url->raw_query = url->raw_query.empty() ? call.query : url->raw_query + "&" + call.query;
      remote::HttpRequest req;
      req.method = call.method;
      req.url = url->String();
      if (call.module_headers) {
        req.SetHeader("Module-Name", service_name_);
        req.SetHeader("Authentication", authentication::MustGetAuthenticatedInfoAsBase64(c));
      }
      std::unique_ptr<MultipartBody> multipart;
      if (call.multipart) {
        multipart = call.multipart();
        req.SetHeader("Content-Type", multipart->ContentType());
        req.body_reader = [m = multipart.get()](char* buf, size_t n) { return m->Read(buf, n); };
      } else {
        req.body = call.body;
        if (!call.content_type.empty()) req.SetHeader("Content-Type", call.content_type);
      }
      auto resp = http_.GetClient().RoundTrip(c, req);
      // Joins the producer as soon as the round trip is over, so the caller's source is no longer
      // being read when Run returns or another attempt begins.
      multipart.reset();
      if (!resp) return {true, platform::Wrap(resp.error(), word + call.send_end)};
      if (call.any_status) return {false, {}};
      // Must come before the general status check, which would turn the 404 into an ordinary error
      // that callers cannot match against kFileNotFound.
      if (call.not_found && resp->status_code == 404) return {false, kFileNotFound};
      // Decoding accepts the whole 2xx range, yet the check below passes nothing but 200. A 201
      // with valid JSON is therefore parsed and still reported as a failed response.
      if (call.decode && resp->status_code >= 200 && resp->status_code < 300) {
        ResponseFileMeta meta;
        if (auto dst = platform::json::Decode(resp->body, meta); !dst.ok()) {
          return {true, platform::Wrap(dst.error(), word + call.send_end)};
        }
        out.meta = std::move(meta);
      }
      if (resp->status_code != 200) {
        // For downloads the error text leaves out the body, which may be file content.
        std::string body = call.stream ? std::string() : resp->body;
        return {false, platform::Wrap(Error::New("status code " + resp->status + " - response " + body),
                                      word + "response failed")};
      }
      out.resp = std::move(*resp);
      return {false, {}};
    });
    if (!st.ok()) return platform::Wrap(st.error(), word + "Do failed");
    return out;
  }

  // Held by reference, so the HTTP service must outlive the client.
  remote::HTTPClientService& http_;
  discovery_client::DiscoveryWrapper wrapper_;
  std::string service_name_;
};

}  // namespace

std::unique_ptr<Interface> NewClient(remote::HTTPClientService& http, discovery_client::Interface& discovery,
                                     std::string service_name,
                                     const std::vector<discovery_client::DiscoveryOption>& options) {
  return std::make_unique<Client>(http, discovery, std::move(service_name), options);
}

}  // namespace tools::storage_client
