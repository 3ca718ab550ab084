#include "internal/database-mysql/plugin-service/plugin_service.h"

#include <map>
#include <mutex>
#include <set>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/server-errors/server_errors.h"
#include "platform/core/executor.h"
#include "platform/core/percent.h"
#include "platform/core/fiber.h"

namespace plugin_service {

using platform::Error;
using platform::Result;
using tools::types::ColumnType;

namespace {

bool IsSpaceByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of a Unicode white-space character at s[i] (ASCII space, NEL, NBSP, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (IsSpaceByte(b(i))) return 1;
  if (i + 1 < s.size() && b(i) == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (i + 2 < s.size()) {
    unsigned c = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    if (c == 0xE19A80 || (c >= 0xE28080 && c <= 0xE2808A) || c == 0xE280A8 || c == 0xE280A9 || c == 0xE280AF ||
        c == 0xE2819F || c == 0xE38080) {
      return 3;
    }
  }
  return 0;
}

// The length of the white space that ends at s[end-1], scanning back over UTF-8 sequences.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (SpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t n = SpaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    size_t n = SpaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string Field(const FieldValues& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return TrimSpace(f.value);
  }
  return {};
}

const std::map<std::string, ColumnType, std::less<>>& BaseTypes() {
  static const auto* table = new std::map<std::string, ColumnType, std::less<>>{
      {"INT", ColumnType::kNumber},      {"SMALLINT", ColumnType::kNumber}, {"MEDIUMINT", ColumnType::kNumber},
      {"BIGINT", ColumnType::kNumber},   {"TINYINT", ColumnType::kNumber},  {"YEAR", ColumnType::kNumber},
      {"FLOAT", ColumnType::kNumber},    {"DOUBLE", ColumnType::kNumber},   {"DECIMAL", ColumnType::kNumber},
      {"DATETIME", ColumnType::kDate},   {"DATE", ColumnType::kDate},       {"TIMESTAMP", ColumnType::kDate},
  };
  return *table;
}

}  // namespace

ConnectParams ParamsOf(const FieldValues& fields) {
  ConnectParams p;
  p.user = Field(fields, "login");
  p.password = Field(fields, "password");
  p.host = Field(fields, "host");
  p.port = Field(fields, "port");
  p.database = Field(fields, "database");
  return p;
}

// The DSN reader of the peers splits at the last "/" (database), the last "@" before it
// (credentials), the first ":" (user and password), a "(…)" (address) and the first "?"
// (options). So that no field can move those marks (and add or change an option), the user,
// the address and the database are percent-encoded beyond the characters they normally hold;
// the password needs nothing (none of its characters can move a mark the reader looks for
// first). Ordinary values come out as they are.
std::string Service::GetDSN(const FieldValues& fields) const {
  ConnectParams p = ParamsOf(fields);
  const std::string host = platform::PercentEncode(p.host, ":");
  const std::string port = platform::PercentEncode(p.port);
  std::string address = p.host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return platform::PercentEncode(p.user, "@!$&'*+,;=") + ":" + p.password + "@tcp(" + address + ")/" +
         platform::PercentEncode(p.database, "$") +
         "?charset=utf8mb4&parseTime=true&loc=UTC";
}

namespace {

// A failed connection check as the caller sees it: every connection of the login busy past the
// pool's wait bound is the service's capacity limit (503), anything else a failed connect (400).
Error ConnectFailure(const Error& err) {
  if (const auto* full = platform::As<PoolExhausted>(err)) return tools::server_errors::NewServiceUnavailable(full->Text());
  return tools::server_errors::NewBadRequest("connect failed", err);
}

}  // namespace

// One connection attempt, running beside the caller. Its outcome goes into one slot; if the
// caller has stopped waiting, the attempt gives the handle up itself.
struct Service::Attempt {
  std::mutex mu;
  platform::fiber::Waiter ended;  // woken when finished
  bool finished = false;
  bool abandoned = false;
  std::unique_ptr<Handle> handle;
  Error err;
  platform::Task task;
};

Service::Service(ServiceOptions options) : tls_(std::move(options.tls)), pool_(options.pool) {}

Service::~Service() {
  std::vector<std::shared_ptr<Attempt>> attempts;
  {
    std::lock_guard lock(mu_);
    attempts.swap(attempts_);
  }
  for (auto& a : attempts) {
    a->task.Join();
  }
}

void Service::ReapFinished() {
  std::vector<std::shared_ptr<Attempt>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      bool finished;
      {
        std::lock_guard alock((*it)->mu);
        finished = (*it)->finished;
      }
      if (finished) {
        done.push_back(*it);
        it = attempts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& a : done) {
    a->task.Join();
  }
}

Result<std::unique_ptr<Handle>> Service::Connect(const platform::Context& ctx, const FieldValues& fields) {
  ConnectParams params = ParamsOf(fields);
  params.tls = tls_;
  return Check(ctx, pool_.Lease(std::move(params)));
}

Result<std::unique_ptr<Handle>> Service::ConnectFresh(const platform::Context& ctx, const FieldValues& fields) {
  ConnectParams params = ParamsOf(fields);
  params.tls = tls_;
  return Check(ctx, Handle::Open(std::move(params)));
}

Result<std::unique_ptr<Handle>> Service::Check(const platform::Context& ctx, Result<std::unique_ptr<Handle>> opened) {
  if (!opened) {
    return platform::Wrap(tools::server_errors::NewBadRequest("bad credentials", opened.error()),
                          "connection_service connService Connect Open failed");
  }
  if ((*opened)->TakeIdle()) return std::move(*opened);  // a kept connection, alive: no wait
  const auto deadline = platform::Clock::now() + connect_bound_;
  if (platform::fiber::InFiber()) {
    // A fiber waits at the bound itself, suspended: only a login runs beside it (on the
    // executor: a name lookup blocks, and a TLS handshake is computation that would hold the
    // fiber's thread for milliseconds).
    auto kept = (*opened)->Reserve(ctx);
    if (!kept) {
      if (ctx.Done()) return ctx.Err();
      return platform::Wrap(ConnectFailure(kept.error()), "connection_service connService Connect Open failed");
    }
    if (*kept) return std::move(*opened);
  }
  return OpenBeside(ctx, std::move(*opened), deadline);
}

Result<std::unique_ptr<Handle>> Service::OpenBeside(const platform::Context& ctx, std::unique_ptr<Handle> opened,
                                                    platform::Clock::time_point deadline) {
  auto attempt = std::make_shared<Attempt>();
  attempt->handle = std::move(opened);
  attempt->task = platform::Task([this, attempt, ctx] {
    ReapFinished();  // here, not in the caller: joining may wait for a connection's reset
    Error err;
    if (auto st = attempt->handle->Ping(ctx); !st.ok()) err = ConnectFailure(st.error());
    std::unique_ptr<Handle> late;
    {
      std::lock_guard lock(attempt->mu);
      attempt->finished = true;
      attempt->err = err;
      if (attempt->abandoned || err) late = std::move(attempt->handle);  // give up here
    }
    attempt->ended.Wake();
    late.reset();
  });
  {
    std::lock_guard lock(mu_);
    attempts_.push_back(attempt);
  }

  // The wait holds no thread on a fiber.
  auto wake = ctx.OnCancel([attempt] { attempt->ended.Wake(); });
  bool in_time = true;
  for (;;) {
    {
      std::lock_guard lock(attempt->mu);
      if (attempt->finished) {
        if (attempt->err) return platform::Wrap(attempt->err, "connection_service connService Connect Open failed");
        return std::move(attempt->handle);
      }
      if (ctx.Done() || !in_time) {
        attempt->abandoned = true;
        break;
      }
    }
    in_time = attempt->ended.WaitUntil(deadline) || platform::Clock::now() < deadline;
  }
  if (!in_time) {
    CountConnectFailure(Error(), /*timed_out=*/true);
    return Error::New("bad credentials or connect timeout");
  }
  return ctx.Err();
}

platform::Status Service::CloseConnect(std::unique_ptr<Handle> handle) {
  if (!handle) return platform::OkStatus();
  if (auto st = handle->Close(); !st.ok()) {
    return platform::Wrap(st.error(), "module_service moduleService CloseConnect Close failed");
  }
  return platform::OkStatus();
}

std::string Service::PrepareSql(const FieldValues& query_fields) const {
  for (const auto& f : query_fields) {
    if (f.name != "sql") continue;
    std::string sql = TrimSpace(f.value);
    while (!sql.empty() && sql.back() == ';') sql.pop_back();
    return sql;
  }
  return {};
}

ColumnType Service::DetectBaseType(const std::string& type_name) const {
  auto it = BaseTypes().find(type_name);
  return it == BaseTypes().end() ? ColumnType::kString : it->second;
}

bool Service::ExcludeType(const std::string& type_name) const {
  return type_name == "BLOB" || type_name == "GEOMETRY" || type_name == "BINARY" || type_name == "VARBINARY";
}

}  // namespace plugin_service
