// The file-storage client against fake discovery and storage modules on loopback.
#include "libs/tools/remote/storage-client/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "libs/tools/authentication/authentication.h"
#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/http/http.h"

namespace tools::storage_client {
namespace {

using namespace std::chrono_literals;

// One request as the fake received it. The two flags tell a header that is absent from one sent
// with an empty value, which the strings alone cannot show.
struct Request {
  std::string method, target, module_name, authentication, content_type, body;
  bool has_module_name = false;
  bool has_authentication = false;
};

// A loopback server answering every request with the status and body the test sets.
class Fake {
 public:
  Fake() {
    // No routes are registered; this handler answers whatever method and path arrive, so a test
    // can check the exact target afterwards.
    router_.Use([this](platform::http::Exchange& ex) {
      const auto& r = ex.request();
      std::pair<int, std::string> answer;
      {
        // Requests are handled away from the test's thread, so the record and the current answer
        // are touched under the lock. The answer is copied out so that the reply is written
        // without holding it.
        std::lock_guard lock(mu_);
        seen_.push_back({r.method, r.target, r.headers.Get("Module-Name"), r.headers.Get("Authentication"),
                         r.headers.Get("Content-Type"), r.body, r.headers.Has("Module-Name"),
                         r.headers.Has("Authentication")});
        answer = answer_;
      }
      ex.Abort();
      ex.JSON(answer.first, answer.second);
    });
    platform::http::ServerOptions options;
    options.max_body_bytes = 1u << 30;  // uploads of tens of MiB
    server_ = std::make_unique<platform::http::Server>(options, router_);
    // Listening is done here and not in the thread, so the port is known and Url() can be used as
    // soon as the constructor returns.
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { (void)server_->Serve(platform::Context::Background()); });
  }
  ~Fake() {
    // Serve has to return before the thread can be joined, so the shutdown comes first, with five
    // seconds as its limit.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 5s);
    (void)server_->Shutdown(ctx);
    thread_.join();
  }
  // The answer stays in force for all later requests until the next call.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = {status, std::move(body)};
  }
  std::vector<Request> Seen() {
    // Hands back a copy, so the caller can go through it without the lock.
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

 private:
  platform::http::Router router_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> seen_;
  std::pair<int, std::string> answer_{200, "{}"};
};

struct StorageTest : ::testing::Test {
  void SetUp() override {
    tools::system_logger::SystemLogger::Instance().SetEntry(
        tools::system_logger::NewSystemLogger("database-mysql", 0, "2.9.1", 0, {}));
    // The back_url deliberately carries a path of its own, "/api", to show that the client
    // replaces it instead of appending to it.
    discovery.Answer(200, R"({"back_url":")" + storage.Url() + R"(/api"})");
    http = remote::NewHTTPClientService({});
    disc = std::make_unique<discovery_client::Client>(
        *http, discovery_client::Config{"", "", "database-mysql", "", "", discovery.Url(), ""});
    client = NewClient(*http, *disc, "database-mysql", {discovery_client::DiscoveryWithSystemLogger()});
  }
  // Members are destroyed in reverse order: the client goes first, then the discovery client and
  // the HTTP service it refers to, and the two servers last.
  Fake discovery, storage;
  std::unique_ptr<remote::HTTPClientService> http;
  std::unique_ptr<discovery_client::Client> disc;
  std::unique_ptr<Interface> client;
  platform::Context ctx = authentication::WithAuthenticatedInfo(platform::Context::Background(), {5, "ann", false});
};

// Calls each operation once and compares the recorded requests by position, so the order of the
// calls here must match the order of the table below.
TEST_F(StorageTest, EveryOperationsRequest) {
  const std::string meta = R"({"relative_path":"a/b","name":"b","is_temporary":true,"time_to_live_nanoseconds":5})";
  storage.Answer(200, meta);
  // Each upload gets its own source, because a StringSource does not rewind after it has been
  // read.
  StringSource file("file bytes");
  StringSource tmp_file("tmp bytes");
  EXPECT_TRUE(client->Delete(ctx, "x y/z").ok());
  EXPECT_EQ(client->GetFileInfo(ctx, "a/b")->Name, "b");
  EXPECT_TRUE(client->GetFromStatic(ctx, "s", true).ok());
  EXPECT_TRUE(client->GetFromStorage(ctx, "f", false).ok());
  EXPECT_TRUE(client->HealthCheck(ctx).ok());
  EXPECT_TRUE(client->MakePermanent(ctx, "p").ok());
  EXPECT_TRUE(client->MakeTmp(ctx, "t", 60000000000).ok());
  EXPECT_TRUE(client->MoveToStaticStorage(ctx, {"rel", "bucket", "f.txt"}).ok());
  EXPECT_TRUE(client->PutFile(ctx, {&file, "report \"q\".csv"}).ok());
  EXPECT_TRUE(client->PutFileTmp(ctx, {&tmp_file, "t.bin", 42}).ok());
  EXPECT_TRUE(client->SaveFileToBucket(ctx, "k").ok());
  EXPECT_EQ(client->UnpackZip(ctx, "z.zip")->TimeToLiveNanoseconds, 5);

  auto seen = storage.Seen();
  // Besides guarding the indexing into the table, the count shows that none of the twelve calls
  // was repeated.
  ASSERT_EQ(seen.size(), 12u);
  const std::string auth = types::AuthenticationInfo{5, "ann", false}.ToBase64();
  struct Expect {
    std::string method, target;
    // Whether the module headers are expected; false for the health check and the temporary
    // upload.
    bool headers;
  };
  const Expect expected[] = {
      {"DELETE", "/api/module/v1/storage/x%20y/z", true},
      {"GET", "/api/module/v1/storage-meta/a/b", true},
      {"GET", "/api/module/v1/static/s?zip=true", true},
      {"GET", "/api/module/v1/storage/f?zip=false", true},
      {"GET", "/api/health-check", false},
      {"POST", "/api/module/v1/storage/make-permanent/p", true},
      {"POST", "/api/module/v1/storage/make-temporary/t", true},
      {"POST", "/api/module/v1/storage/move-to-static/rel", true},
      {"PUT", "/api/module/v1/persistent-storage", true},
      {"PUT", "/api/module/v1/storage", false},
      {"POST", "/api/module/v1/storage/save-to-bucket/k", true},
      {"POST", "/api/module/v1/storage/unpack/z.zip", true},
  };
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(seen[i].method, expected[i].method);
    EXPECT_EQ(seen[i].target, expected[i].target);  // the base URL's own /api path is replaced
    EXPECT_EQ(seen[i].has_module_name, expected[i].headers);
    if (expected[i].headers) {
      EXPECT_EQ(seen[i].module_name, "database-mysql");
      EXPECT_EQ(seen[i].authentication, auth);
    }
  }
  // Index 6 is MakeTmp, 7 MoveToStaticStorage, 8 PutFile and 9 PutFileTmp.
  EXPECT_EQ(seen[6].body, R"({"TimeToLiveNanoseconds":60000000000})");
  EXPECT_EQ(seen[6].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(seen[7].body, R"({"relative_static_path":"rel","bucket_name":"bucket","file_name":"f.txt"})");
  EXPECT_EQ(seen[7].content_type, "text/plain; charset=utf-8");
  const std::string& put = seen[8].body;
  // The boundary is random for each upload, so it is read back from the header; 9 is the length of
  // "boundary=".
  std::string boundary = seen[8].content_type.substr(seen[8].content_type.find("boundary=") + 9);
  EXPECT_EQ(seen[8].content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // Compares the complete body, which pins the line breaks around the parts, the escaped quotes in
  // the file name and the absence of a time-to-live field.
  EXPECT_EQ(put, "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report \\\"q\\\".csv\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\nfile bytes\r\n--" +
                     boundary + "--\r\n");
  const std::string& tmp = seen[9].body;
  EXPECT_NE(tmp.find("tmp bytes\r\n--"), std::string::npos);
  // The field follows the file part, and the delimiter comes straight after 42.
  EXPECT_NE(tmp.find("name=\"time_to_live_nanoseconds\"\r\n\r\n42\r\n--"), std::string::npos) << tmp;
  EXPECT_EQ(discovery.Seen().size(), 1u);  // one lookup serves every call
}

// Without authentication info in the context the header still goes out, with an empty value.
TEST_F(StorageTest, EmptyAuthenticationHeaderIsSent) {
  EXPECT_TRUE(client->Delete(platform::Context::Background(), "f").ok());
  auto seen = storage.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The flag is needed here, since a missing header would also read as an empty string.
  EXPECT_TRUE(seen[0].has_authentication);
  EXPECT_EQ(seen[0].authentication, "");
  EXPECT_TRUE(seen[0].has_module_name);
}

// Checks how status codes become results: 404 has its own error for GetFromStorage, codes other
// than 200 fail, and HealthCheck accepts them all.
TEST_F(StorageTest, StatusRules) {
  storage.Answer(404, "nope");
  auto missing = client->GetFromStorage(ctx, "f", false);
  ASSERT_FALSE(missing.ok());
  // Matches by identity, which must survive the wrapping added by the discovery wrapper and by
  // Run.
  EXPECT_TRUE(platform::Is(missing.error(), kFileNotFound));
  // A 404 is a final answer, so a single request is sent and no further attempt follows.
  EXPECT_EQ(storage.Seen().size(), 1u);
  platform::Status del = client->Delete(ctx, "x");
  // The same 404 is a plain status error for Delete. The text reads from the outermost wrapper
  // inwards and ends with the response body.
  EXPECT_EQ(del.error().Text(),
            "tools storage_client client Delete Do failed: tools discovery_client DiscoveryWrapper Do failed: attempts "
            "ended: tools storage_client client Delete response failed: status code 404 Not Found - response nope");
  // The body decodes correctly, so the failure comes from the status not being 200.
  storage.Answer(201, R"({"name":"n"})");
  EXPECT_FALSE(client->GetFileInfo(ctx, "a").ok());
  storage.Answer(500, "boom");
  EXPECT_TRUE(client->HealthCheck(ctx).ok());  // any answer is healthy
  auto got = client->GetFromStatic(ctx, "s", false);
  // GetFromStatic is a streaming call, so its message stops after "response " and does not quote
  // "boom".
  EXPECT_NE(got.error().Text().find("status code 500 Internal Server Error - response "), std::string::npos);
}

TEST_F(StorageTest, UploadOfAStreamNotHeldInMemory) {
  // A 32 MiB generated file: the body goes out in pieces as it is read.
  class Generated : public ByteSource {
   public:
    // Returns 0 once nothing is left, which ends the upload, and remembers the largest piece that
    // was asked for and filled.
    platform::Result<size_t> Read(char* buf, size_t size) override {
      size_t n = std::min(size, left_);
      std::fill(buf, buf + n, 'x');
      left_ -= n;
      max_read_ = std::max(max_read_, n);
      return n;
    }
    size_t left_ = 32u << 20;
    size_t max_read_ = 0;
  } gen;
  storage.Answer(200, "{}");
  ASSERT_TRUE(client->PutFile(ctx, {&gen, "big.bin"}).ok());
  auto seen = storage.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Strictly greater, because the part headers and delimiters add to the 33,554,432 bytes of the
  // file.
  EXPECT_GT(seen[0].body.size(), 32u << 20);
  // The producer reads into a 64 KiB buffer, so a larger read would mean the file is taken in
  // bigger pieces. The field can be read without a lock because the producer was joined before
  // PutFile returned.
  EXPECT_LE(gen.max_read_, 64u * 1024);
}

}  // namespace
}  // namespace tools::storage_client
