/*
 * Sends HTTP requests through libcurl and lets callers add layers around that transport.
 * NewHTTPClientService starts from CurlTransport, and each option may replace the current
 * transport with a wrapper that owns it, so a call enters at the outermost layer, passes inwards
 * to libcurl, and its result comes back the same way. Every round trip makes its own curl handles,
 * while the process-wide Share carries connections, DNS answers and TLS sessions from one request
 * to the next. A response is gathered whole in memory before it is returned. The URL and path
 * helpers work on text alone.
 */
#include "libs/tools/remote/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/core/duration.h"
#include "platform/core/redact.h"
#include "platform/otel/propagation.h"

namespace tools::remote {

using platform::Error;
using platform::Result;

namespace {

// The size check must come first, because std::equal reads as many bytes of `b` as `a` has. The
// casts keep bytes above 127 from reaching std::tolower as negative numbers, which is undefined
// behaviour.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Connections, DNS answers and TLS sessions shared by every request of the process.
class Share {
 public:
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    // The leading + turns the lambda into a plain function pointer; curl_share_setopt is variadic
    // and would not convert it. The mutex is picked by the kind of data, so work on DNS answers
    // does not wait for work on TLS sessions.
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Share*>(u)->mu_[d].lock();
    });
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Share*>(u)->mu_[d].unlock();
    });
    // Both callbacks get this pointer back as `u`, so the object must stay at one address for as
    // long as the share is used.
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* get() const { return sh_; }

 private:
  CURLSH* sh_;
  std::mutex mu_[CURL_LOCK_DATA_LAST];
};

// A function-local static is initialised once even if the first requests race for it. The object
// is never deleted, so a thread still sending during process exit finds the share and its mutexes
// intact.
Share& TheShare() {
  static Share* share = new Share();  // lives until the process ends
  return *share;
}

struct Exchange {
  HttpResponse resp;
  bool status_line_seen = false;
};

// libcurl may deliver one body in many pieces, hence the append. Returning any other number than
// the bytes handed in would make it abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->resp.body.append(data, size * n);
  return size * n;
}

struct BodySource {
  std::function<platform::Result<size_t>(char*, size_t)>* reader;
  Error failed;
};

// A result of 0 ends the body. When the reader fails, the abort code stops the transfer and the
// reader's own error is kept in `failed`, since libcurl itself would only report a generic abort.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<BodySource*>(user);
  auto got = (*src->reader)(buf, size * n);
  if (!got) {
    src->failed = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl calls this once per complete header line. "HTTP/1.1 404 Not Found" leaves the status
// "404 Not Found", and "Server: x" becomes the pair "Server", "x". Repeated headers stay separate
// pairs; the blank closing line is empty after trimming and matches neither branch.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue or a redirect): start over.
    ex->resp.headers.clear();
    auto sp = line.find(' ');
    ex->resp.status = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    ex->status_line_seen = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string value(line.substr(colon + 1));
    // If the value has nothing but spaces, the search gives npos and erase clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    ex->resp.headers.emplace_back(std::string(line.substr(0, colon)), value);
  }
  return size * n;
}

class CurlTransport : public Transport {
 public:
  // Drives one transfer to its end on the calling thread. A multi handle is used for a single
  // request because curl_multi_wakeup lets another thread interrupt the wait. A 404 or 500 answer
  // is a normal result here; only a failed or cancelled transfer gives an error.
  Result<HttpResponse> RoundTrip(const platform::Context& ctx, HttpRequest& req) override {
    // Error texts are logged: a URL's password never goes into them.
    const std::string shown = req.method + " \"" + platform::RedactUrl(req.url) + "\"";
    auto fail = [&](const std::string& why) { return Error::New(shown + ": " + why); };
    // Checked before any handle exists, so this return has nothing to free.
    if (ctx.Done()) return platform::Wrap(ctx.Err(), shown);
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    Exchange ex;
    BodySource source{&req.body_reader, {}};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) {
      // libcurl drops a header written "Name: " (that form removes a header it would add);
      // "Name;" sends the header with an empty value.
      headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, TheShare().get());
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 100L);
    // Keeps libcurl from using signals for timeouts, which is not workable in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The order decides which body is sent: GET and HEAD use neither `body` nor `body_reader`, and
    // for other methods a reader wins over `body`.
    if (req.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req.body_reader) {
      // A streamed body: chunked, read as it is sent.
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &source);
      // CURLOPT_UPLOAD alone would send PUT; this replaces the method word and keeps the upload
      // behaviour.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // An empty POST still goes through here, so that it is sent as a request with a body of
      // length 0. libcurl does not copy POSTFIELDS, so `req.body` must stay unchanged until the
      // transfer ends.
      if (!req.body.empty() || req.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
    }
    curl_multi_add_handle(multi, easy);

    std::atomic<bool> cancelled{false};
    // May run on another thread. The flag is set before the wakeup, so the loop sees it as soon as
    // the poll returns.
    auto reg = ctx.OnCancel([&] {
      cancelled = true;
      curl_multi_wakeup(multi);
    });
    int running = 1;
    CURLcode code = CURLE_OK;
    while (running > 0 && !cancelled) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      // Waits for socket activity, a wakeup or at most 1000 ms, whichever comes first.
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    // The callback refers to the local `cancelled` and `multi`, so it is withdrawn before the
    // multi handle is destroyed.
    reg.Release();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The easy handle leaves the multi handle before either is cleaned up, and the header list
    // goes last because libcurl only borrowed it. The status code had to be read while the easy
    // handle was alive.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);

    // Comes first because a cancelled transfer leaves no DONE message: `code` is still CURLE_OK
    // and a partial response would pass as complete.
    if (cancelled) return platform::Wrap(ctx.Err(), shown);
    // Ahead of the curl code, which would only say that a callback aborted.
    if (source.failed) return platform::Wrap(source.failed, shown);
    if (code != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code));
    ex.resp.status_code = static_cast<int>(status);
    if (ex.resp.status.empty()) ex.resp.status = std::to_string(status);
    return std::move(ex.resp);
  }
};

class LoggingTransport : public Transport {
 public:
  LoggingTransport(std::unique_ptr<Transport> inner, LoggerConfig cfg) : inner_(std::move(inner)), cfg_(std::move(cfg)) {}

  // Failed round trips are returned wrapped and produce no log line. The duration covers the inner
  // layers and the reading of the whole body.
  Result<HttpResponse> RoundTrip(const platform::Context& ctx, HttpRequest& req) override {
    auto start = std::chrono::steady_clock::now();
    auto resp = inner_->RoundTrip(ctx, req);
    if (!resp) return platform::Wrap(resp.error(), "tools logger NewTransport RoundTrip failed");
    auto url = Url::Parse(req.url);
    std::string path = url ? url->path : std::string();
    auto listed = [&](const std::vector<std::string>& paths) {
      return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    bool ok_path = listed(cfg_.Skip.OKStatus);
    // A path in both lists follows the OKStatus rule: its 200 is skipped, but its 500 is logged.
    if ((!ok_path && listed(cfg_.Skip.AllStatuses)) || (ok_path && resp->status_code == 200)) return resp;
    LogParams p;
    p.Host = url ? url->host : std::string();
    p.URL = req.url;
    p.ContentType = req.Header("Content-Type");
    p.Method = req.method;
    p.Status = resp->status;
    p.StatusCode = resp->status_code;
    p.Duration = std::chrono::steady_clock::now() - start;
    if (cfg_.WithResponse) p.Response = resp->body;  // the body stays readable: it is in memory
    std::string line;
    if (cfg_.Formatter) {
      line = cfg_.Formatter(p);
    } else {
      line = "{" + p.Host + " " + p.RemoteAddr + " " + p.URL + " " + p.ContentType + " " + p.Method + " " + p.Status +
             " " + std::to_string(p.StatusCode) + " " + p.Response + " " + platform::FormatDuration(p.Duration) + "}";
    }
    cfg_.Logger->InfolnWithCtx(ctx, line);
    return resp;
  }

 private:
  std::unique_ptr<Transport> inner_;
  LoggerConfig cfg_;
};

class TracingTransport : public Transport {
 public:
  explicit TracingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  // The headers are set on the caller's own request. SetHeader replaces earlier values, so sending
  // the same request again does not pile up trace headers. Inner layers get `span_ctx`, and thus
  // run under the new span.
  Result<HttpResponse> RoundTrip(const platform::Context& ctx, HttpRequest& req) override {
    auto [span_ctx, span] = platform::otel::StartSpan(ctx, "HTTP " + req.method, platform::otel::SpanKind::kClient);
    platform::otel::Inject(span_ctx, [&](std::string_view k, std::string v) { req.SetHeader(std::string(k), std::move(v)); });
    return inner_->RoundTrip(span_ctx, req);
  }

 private:
  std::unique_ptr<Transport> inner_;
};

}  // namespace

// Returns the first match; an absent header and an empty one both give an empty string.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Drops every entry of that name, whatever its case, then appends the new one at the end. `name`
// is moved from only after the comparisons are done.
void HttpRequest::SetHeader(std::string name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); }),
                headers.end());
  headers.emplace_back(std::move(name), std::move(value));
}

std::unique_ptr<Transport> NewCurlTransport() { return std::make_unique<CurlTransport>(); }

std::unique_ptr<Transport> NewTransport(std::unique_ptr<Transport> inner, LoggerConfig config) {
  config.Logger = tools::logging::OrStandardError(std::move(config.Logger));
  return std::make_unique<LoggingTransport>(std::move(inner), std::move(config));
}

std::unique_ptr<Transport> NewTracingTransport(std::unique_ptr<Transport> inner) {
  return std::make_unique<TracingTransport>(std::move(inner));
}

// The lambda keeps its own config and copies it on each call, so one Option can serve several
// clients.
Option WithLogger(LoggerConfig config) {
  return [config = std::move(config)](std::unique_ptr<Transport>& t) { t = NewTransport(std::move(t), config); };
}

Option WithTraceInjection() {
  return [](std::unique_ptr<Transport>& t) { t = NewTracingTransport(std::move(t)); };
}

std::unique_ptr<HTTPClientService> NewHTTPClientService(const std::vector<Option>& options) {
  std::unique_ptr<Transport> t = NewCurlTransport();
  for (const auto& o : options) o(t);
  return std::make_unique<HTTPClientService>(std::move(t));
}

// Leaves out the response body and remote address when they are empty, label included.
std::string ClientLine(const LogParams& p) {
  std::string out = "client request | Duration=" + platform::FormatDuration(p.Duration) + " | Status=" + p.Status +
                    " | Method=" + p.Method + " | URL=" + platform::RedactUrl(p.URL);
  if (!p.Response.empty()) out += " | ResponseBody=" + p.Response;
  if (!p.RemoteAddr.empty()) out += " | RemoteAddr=" + p.RemoteAddr;
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  auto bad = [&](const std::string& why) {
    return Error::New("parse \"" + platform::RedactUrl(text) + "\": " + why);
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("missing protocol scheme");
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return bad("first path segment in URL cannot contain colon");
    }
  }
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  u.host = std::string(rest.substr(0, end));
  if (u.host.empty()) return bad("missing host");
  for (char c : u.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return bad("invalid character in host name");
  }
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    auto q = tail.find('?');
    u.path = std::string(tail.substr(0, q));
    if (q != std::string_view::npos) u.raw_query = std::string(tail.substr(q + 1));
  }
  return u;
}

// Not an exact inverse of Parse: a fragment, or a "?" with nothing after it, does not come back.
std::string Url::String() const {
  std::string out = scheme + "://" + host + path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes path.size() so that a trailing slash yields one last empty segment, which
  // is skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // A ".." removes the segment before it. With none left, a rooted path drops it and a
      // relative one keeps it: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tools::remote
