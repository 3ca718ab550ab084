/*
 * Talks to a discovery service over HTTP: announces a module, keeps it alive, withdraws it and
 * looks modules up. A call builds a URL, fills an HttpRequest, passes it once through Send and
 * maps the status and body to its result. Register, Deregister and HealthCheck log their failures
 * and return plain flags, while the others hand an error back to the caller unlogged. The calls
 * change no member; retrying, and registering before the first heartbeat, are left to the caller.
 */
#include "libs/tools/remote/discovery-client/client.h"

#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/core/redact.h"
#include "platform/json/record_read.h"

namespace tools::discovery_client {

using platform::Error;
using platform::Result;

const Error kEmptyServiceName = Error::New("empty service name");
// Heartbeat returns this for status 400 or 404. Service::Heartbeat looks for exactly this error to
// register again, so another error in its place would leave the module unregistered.
const Error kServiceNotRegistered = Error::New("service not registered");
const Error kHeartbeatFailed = Error::New("heartbeat failed");

namespace {

tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }

// Form-encodes a query key or value byte by byte. Without it a value holding "&" or "=" would
// split into extra parameters.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char is invalid for isalnum and would make c >> 4 a
  // negative index into kHex. For the byte 0xC3, c >> 4 is 12 and c & 15 is 3, which gives "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Parses and reassembles the URL instead of joining strings, so a path already in `base` is
// dropped, not used as a prefix. A base that does not parse comes back as the parse error, before
// any request is made.
Result<std::string> Client::UrlFor(const std::string& base, const std::string& path) const {
  auto url = remote::Url::Parse(base);
  if (!url) return url.error();
  url->path = path;
  return url->String();
}

Result<remote::HttpResponse> Client::Send(const platform::Context& ctx, remote::HttpRequest req) {
  return http_.GetClient().RoundTrip(ctx, req);
}

// DiscoveryAddress is the one Config field that is not sent. The keys are written by hand, so a
// new Config field reaches the service only if it is added here too.
std::string Client::RequestBody(const std::optional<RoleModel>& role_model) const {
  std::string out;
  platform::json::Writer w(out);
  w.BeginObject();
  w.Key("front_url").String(cfg_.FrontURL).Key("back_url").String(cfg_.BackURL).Key("version").String(cfg_.Version);
  w.Key("name").String(cfg_.Name).Key("display_name").String(cfg_.DisplayName).Key("type").String(cfg_.Type);
  // Without a role model the key is left out altogether, not written as null.
  if (role_model) {
    w.Key("role_model");
    platform::json::EncodeValue(w, *role_model);
  }
  w.EndObject();
  return out;
}

// Registered means status 200 exactly, although any 2xx body is decoded for its identifier: a 201
// with uuid 7 gives {false, 7}. A status such as 500 gives {false, 0} without a log line, and a
// 2xx body that cannot be decoded counts as not registered. Check the flag before using the
// identifier.
std::pair<bool, uint64_t> Client::Register(const platform::Context& ctx, const std::string& address,
                                           const std::optional<RoleModel>& role_model) {
  auto url = UrlFor(address, "/api/module/v1/discovery");
  if (!url) {
    Log().ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}", url.error());
    return {false, 0};
  }
  // The URL goes through RedactUrl because an address can carry credentials or a query, and UrlFor
  // keeps the query.
  Log().DebugfWithCtx(ctx, "tools: Trying to register in service discovery with url: {}", platform::RedactUrl(*url));
  remote::HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.SetHeader("Content-Type", "application/json");
  req.body = RequestBody(role_model);
  auto resp = Send(ctx, std::move(req));
  if (!resp) {
    Log().ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}", resp.error());
    return {false, 0};
  }
  Response answer;
  if (resp->status_code >= 200 && resp->status_code < 300) {
    if (auto st = platform::json::Decode(resp->body, answer); !st.ok()) {
      Log().ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: {}", st.error());
      return {false, 0};
    }
  }
  return {resp->status_code == 200, answer.uuid};
}

// A 404 logs a warning and still returns true, so the flag tells that the service answered, not
// that the module was removed.
bool Client::Deregister(const platform::Context& ctx, const std::string& address, uint64_t id) {
  auto url = UrlFor(address, "/api/module/v1/discovery/" + std::to_string(id));
  // `resp` starts as an error so that one check below covers both cases: a bad address leaves its
  // parse error here, and otherwise Send's result replaces the initial value.
  Result<remote::HttpResponse> resp = url.ok() ? Result<remote::HttpResponse>(Error::New("")) : url.error();
  if (url) {
    remote::HttpRequest req;
    req.method = "DELETE";
    req.url = *url;
    req.SetHeader("Content-Type", "application/json");
    resp = Send(ctx, std::move(req));
  }
  if (!resp) {
    Log().ErrorfWithCtx(ctx, "tools discovery_client client Deregister Delete failed: {}", resp.error());
    return false;
  }
  if (resp->status_code != 200) {
    Log().WarningfWithCtx(
        ctx, "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected response status: {}",
        resp->status);
  }
  return true;
}

// The module is identified by its configured name in the path, not by the identifier Register
// returned, and the request has no body.
platform::Status Client::Heartbeat(const platform::Context& ctx) {
  auto url = UrlFor(cfg_.DiscoveryAddress, remote::CleanPath("/api/module/v1/discovery/" + cfg_.Name));
  if (!url) return platform::Wrap(url.error(), "tools discovery_client client heartbeat Put failed");
  remote::HttpRequest req;
  req.method = "PUT";
  req.url = *url;
  auto resp = Send(ctx, std::move(req));
  if (!resp) return platform::Wrap(resp.error(), "tools discovery_client client heartbeat Put failed");
  if (resp->status_code == 200) return platform::OkStatus();
  // Other statuses, such as 500, become kHeartbeatFailed, which Service only logs before it waits
  // for the next tick.
  if (resp->status_code == 400 || resp->status_code == 404) return kServiceNotRegistered;
  return kHeartbeatFailed;
}

// Asks the discovery service about `name`; the module itself is not contacted. No answer logs a
// warning, while a status other than 200 returns false silently.
bool Client::HealthCheck(const platform::Context& ctx, const std::string& name) {
  auto url = UrlFor(cfg_.DiscoveryAddress, remote::CleanPath("/api/v1/discovery/" + name));
  Result<remote::HttpResponse> resp = url.ok() ? Result<remote::HttpResponse>(Error::New("")) : url.error();
  if (url) {
    remote::HttpRequest req;
    req.url = *url;
    resp = Send(ctx, std::move(req));
  }
  if (!resp) {
    Log().WarningfWithCtx(ctx, "tools discovery_client client HealthCheck({}) failed during request discovery: {}", name,
                          resp.error());
    return false;
  }
  return resp->status_code == 200;
}

Result<ResponseDiscovery> Client::Discovery(const platform::Context& ctx, const std::string& name) {
  // An empty name would leave a path that names no module, so it is refused before any request.
  if (name.empty()) return kEmptyServiceName;
  auto url = UrlFor(cfg_.DiscoveryAddress, remote::CleanPath("/api/v1/discovery/" + name));
  if (!url) return platform::Wrap(url.error(), "tools discovery_client Discovery Get failed");
  remote::HttpRequest req;
  req.url = *url;
  auto resp = Send(ctx, std::move(req));
  if (!resp) return platform::Wrap(resp.error(), "tools discovery_client Discovery Get failed");
  if (resp->status_code != 200) {
    return Error::New("tools discovery_client Discovery failed: unexpected response status: " + resp->status);
  }
  ResponseDiscovery out;
  if (auto st = platform::json::Decode(resp->body, out); !st.ok()) {
    return platform::Wrap(st.error(), "tools discovery_client Discovery Decode failed");
  }
  return out;
}

// Filters still at their defaults are left out of the query. Limit 20 with the types "a" and "b"
// gives "limit=20&type=a&type=b": the key is repeated for each type.
Result<std::pair<std::vector<ResponseDiscovery>, int64_t>> Client::DiscoveryList(const platform::Context& ctx,
                                                                                const RequestList& r) {
  std::vector<std::pair<std::string, std::string>> q;
  // Tests whether the filter is set, not its value, so an explicit false is still sent.
  if (r.HasFrontUrl) q.emplace_back("has_front_url", *r.HasFrontUrl ? "true" : "false");
  if (r.Limit != 0) q.emplace_back("limit", std::to_string(r.Limit));
  if (r.Offset != 0) q.emplace_back("offset", std::to_string(r.Offset));
  if (!r.OrderBy.empty()) q.emplace_back("order_by", r.OrderBy);
  if (!r.OrderDirection.empty()) q.emplace_back("order_direction", r.OrderDirection);
  for (const auto& t : r.Type) q.emplace_back("type", t);
  auto url = remote::Url::Parse(cfg_.DiscoveryAddress);
  if (!url) return platform::Wrap(url.error(), "tools discovery_client client DiscoveryList Get failed");
  url->path = "/api/v1/discovery";
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += QueryEscape(k) + "=" + QueryEscape(v);
  }
  // Replaces any query the configured address had, unlike UrlFor, which keeps it.
  url->raw_query = query;
  remote::HttpRequest req;
  req.url = url->String();
  auto resp = Send(ctx, std::move(req));
  if (!resp) return platform::Wrap(resp.error(), "tools discovery_client client DiscoveryList Get failed");
  if (resp->status_code != 200) {
    return Error::New("tools discovery_client client DiscoveryList failed: unexpected response status: " + resp->status);
  }
  ResponseDiscoveryList list;
  if (auto st = platform::json::Decode(resp->body, list); !st.ok()) {
    return platform::Wrap(st.error(), "tools discovery_client client DiscoveryList Decode failed");
  }
  // The total is the service's own figure from the answer, not the number of rows returned.
  return std::make_pair(types::Items(list.rows), list.total);
}

// Returns the body undecoded, as the service sent it.
Result<std::string> Client::GetGeneralMetrics(const platform::Context& ctx) {
  auto url = UrlFor(cfg_.DiscoveryAddress, "/metrics");
  if (!url) return platform::Wrap(url.error(), "tools discovery_client GetMetrics Get failed");
  remote::HttpRequest req;
  req.url = *url;
  auto resp = Send(ctx, std::move(req));
  if (!resp) return platform::Wrap(resp.error(), "tools discovery_client GetMetrics Get failed");
  if (resp->status_code != 200) {
    return Error::New("tools discovery_client GetMetrics failed: unexpected response status: " + resp->status);
  }
  return resp->body;
}

}  // namespace tools::discovery_client
