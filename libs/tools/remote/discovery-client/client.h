// The discovery client: registration, heartbeat, withdrawal and look-ups of modules in the
// platform's discovery service. Calls go through the shared outbound client and never retry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/tools/remote/http_client.h"
#include "libs/tools/types/types.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace tools::discovery_client {

using platform::json::Field;
using types::List;

// Fields pairs each JSON key with the member that holds its value, as in the other records below.
// A new member needs an entry there to take part in reading or writing.
struct RoleModelRight {
  static constexpr std::string_view kName = "RoleModelRight";
  List<types::LabelLanguage> name;
  int64_t code = 0;
  static constexpr auto Fields() { return std::tuple{Field("name", &RoleModelRight::name), Field("code", &RoleModelRight::code)}; }
};

struct RoleModelGroup {
  static constexpr std::string_view kName = "RoleModelGroup";
  List<types::LabelLanguage> name;
  List<RoleModelRight> rights;
  int64_t full_access_right_code = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &RoleModelGroup::name), Field("rights", &RoleModelGroup::rights),
                      Field("full_access_right_code", &RoleModelGroup::full_access_right_code)};
  }
};

// Travels both ways: Client::RequestBody writes it at registration and a look-up reads it back
// inside ResponseDiscovery. A change to a key here therefore affects both directions.
struct RoleModel {
  static constexpr std::string_view kName = "RoleModel";
  List<types::LabelLanguage> name;
  List<RoleModelGroup> groups;
  List<int64_t> default_administrator_codes;
  List<int64_t> default_analytic_codes;
  List<int64_t> default_user_codes;
  bool module_access = false;
  static constexpr auto Fields() {
    return std::tuple{Field("name", &RoleModel::name), Field("groups", &RoleModel::groups),
                      Field("default_administrator_codes", &RoleModel::default_administrator_codes),
                      Field("default_analytic_codes", &RoleModel::default_analytic_codes),
                      Field("default_user_codes", &RoleModel::default_user_codes),
                      Field("module_access", &RoleModel::module_access)};
  }
};

// The registration answer. The identifier is an unsigned number despite its key, and it keeps 0
// when Register gets a status outside 2xx and decodes nothing.
struct Response {
  static constexpr std::string_view kName = "Response";
  uint64_t uuid = 0;
  static constexpr auto Fields() { return std::tuple{Field("uuid", &Response::uuid)}; }
};

// One module as the discovery service describes it, used for a single look-up and for each row of
// a list. DiscoveryWrapper takes `back_url` from it as the base URL for its calls.
struct ResponseDiscovery {
  static constexpr std::string_view kName = "ResponseDiscovery";
  uint64_t id = 0;
  std::string front_url, back_url, version, name, display_name, type;
  bool status = false;
  // Optional because a module may register without a role model.
  std::optional<RoleModel> role_model;
  std::string create_date, update_date;  // RFC 3339 texts
  static constexpr auto Fields() {
    return std::tuple{Field("id", &ResponseDiscovery::id),           Field("front_url", &ResponseDiscovery::front_url),
                      Field("back_url", &ResponseDiscovery::back_url), Field("version", &ResponseDiscovery::version),
                      Field("name", &ResponseDiscovery::name),       Field("display_name", &ResponseDiscovery::display_name),
                      Field("type", &ResponseDiscovery::type),       Field("status", &ResponseDiscovery::status),
                      Field("role_model", &ResponseDiscovery::role_model),
                      Field("create_date", &ResponseDiscovery::create_date),
                      Field("update_date", &ResponseDiscovery::update_date)};
  }
};

// `total` is kept apart from `rows` because a request with a limit may return only part of the
// matches.
struct ResponseDiscoveryList {
  static constexpr std::string_view kName = "ResponseDiscoveryList";
  List<ResponseDiscovery> rows;
  int64_t total = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("rows", &ResponseDiscoveryList::rows), Field("total", &ResponseDiscoveryList::total)};
  }
};

// Filters for DiscoveryList. A field left at its default is not sent, so a Limit of 0 means that
// no limit is requested, not that zero rows are wanted.
struct RequestList {
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::string OrderBy;
  std::string OrderDirection;
  std::vector<std::string> Type;
  // Three states: unset sends no filter, while true and false are each sent as such.
  std::optional<bool> HasFrontUrl;
};

// Name does double duty: it is sent at registration and is also the key for Heartbeat and
// HealthCheckMe. DiscoveryAddress serves the heartbeat and the look-ups; Register and Deregister
// take their address as an argument instead, so the caller has to keep the two consistent.
struct Config {
  std::string FrontURL, BackURL, Name, DisplayName, Type, DiscoveryAddress, Version;
};

extern const platform::Error kEmptyServiceName;     // "empty service name"
extern const platform::Error kServiceNotRegistered;  // "service not registered"
extern const platform::Error kHeartbeatFailed;       // "heartbeat failed"

// DiscoveryWrapper and Service depend on this class and not on Client, so another implementation
// can stand in. They rely on its results: Service registers again only on kServiceNotRegistered,
// and the wrapper repeats a look-up on any Discovery error.
class Interface {
 public:
  virtual ~Interface() = default;
  // (registered: status 200, identifier)
  virtual std::pair<bool, uint64_t> Register(const platform::Context& ctx, const std::string& address,
                                             const std::optional<RoleModel>& role_model) = 0;
  // True when any answer came back.
  virtual bool Deregister(const platform::Context& ctx, const std::string& address, uint64_t id) = 0;
  // Fails with kServiceNotRegistered when the module has to register again; other errors leave the
  // registration in doubt.
  virtual platform::Status Heartbeat(const platform::Context& ctx) = 0;
  // False covers both an unknown module and a discovery service that cannot be reached.
  virtual bool HealthCheck(const platform::Context& ctx, const std::string& name) = 0;
  virtual bool HealthCheckMe(const platform::Context& ctx) = 0;
  virtual platform::Result<ResponseDiscovery> Discovery(const platform::Context& ctx, const std::string& name) = 0;
  // The pair holds the returned rows and the total reported by the service.
  virtual platform::Result<std::pair<std::vector<ResponseDiscovery>, int64_t>> DiscoveryList(
      const platform::Context& ctx, const RequestList& req) = 0;
  virtual platform::Result<std::string> GetGeneralMetrics(const platform::Context& ctx) = 0;
};

// Holds no state that changes between calls: `cfg_` is set once in the constructor and only read
// afterwards. An identifier from Register is not remembered, so the caller keeps it for
// Deregister.
class Client : public Interface {
 public:
  Client(remote::HTTPClientService& http, Config config) : http_(http), cfg_(std::move(config)) {}

  std::pair<bool, uint64_t> Register(const platform::Context& ctx, const std::string& address,
                                     const std::optional<RoleModel>& role_model) override;
  bool Deregister(const platform::Context& ctx, const std::string& address, uint64_t id) override;
  platform::Status Heartbeat(const platform::Context& ctx) override;
  bool HealthCheck(const platform::Context& ctx, const std::string& name) override;
  // Works only if the module was registered under cfg_.Name, which is the name RequestBody sends.
  bool HealthCheckMe(const platform::Context& ctx) override { return HealthCheck(ctx, cfg_.Name); }
  platform::Result<ResponseDiscovery> Discovery(const platform::Context& ctx, const std::string& name) override;
  platform::Result<std::pair<std::vector<ResponseDiscovery>, int64_t>> DiscoveryList(const platform::Context& ctx,
                                                                                     const RequestList& req) override;
  platform::Result<std::string> GetGeneralMetrics(const platform::Context& ctx) override;

  // The registration body: every field, and role_model only when there is one.
  std::string RequestBody(const std::optional<RoleModel>& role_model) const;

 private:
  // `base` with its path replaced by `path` (query kept).
  platform::Result<std::string> UrlFor(const std::string& base, const std::string& path) const;
  // One round trip through the client that `http_` supplies. A status such as 500 is still a
  // result here, so each caller checks the status itself.
  platform::Result<remote::HttpResponse> Send(const platform::Context& ctx, remote::HttpRequest req);

  // Held by reference and not owned, so the HTTP service must outlive this client.
  remote::HTTPClientService& http_;
  Config cfg_;
};

}  // namespace tools::discovery_client
