#include "api/http/plugin-api/handler.h"

#include <stdexcept>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "platform/core/fiber.h"
#include "platform/json/record.h"

namespace plugin_api {

namespace pc = tools::plugin_client;
using platform::Error;
using platform::http::Exchange;

namespace {

constexpr std::string_view kBodyKey = "body";
constexpr std::string_view kServiceStopping = "the service is stopping; the data is incomplete";

tools::system_logger::SystemLogger& Log() { return tools::system_logger::SystemLogger::Instance(); }

// Rows of an answer encoded right where the request runs; a fiber hands larger ones to the
// executor (a thousand rows encode in well under a millisecond).
constexpr size_t kRowsEncodedInPlace = 1000;

}  // namespace

template <class T>
T* Handler::Capability(Exchange& ex) {
  T* cap = ds_ ? ds_->As<T>() : nullptr;
  if (cap == nullptr) ex.AbortWithStatus(501);
  return cap;
}

void Handler::Fail(Exchange& ex, const Error& err) {
  auto answer = service_.ResponseError(ex.context(), err);
  // A capacity limit (every connection of the login busy): the caller may try again shortly.
  if (answer.status == 503) ex.writer().Header().Set("Retry-After", "1");
  ex.Abort();
  ex.JSON(answer.status, answer.body);
}

template <class R>
bool Handler::Bind(Exchange& ex, R& req) {
  // The record takes the body over: its long lists (an IN list) are read from the body's text
  // where it stands, and the body goes when the last of them does.
  auto body = std::make_shared<const std::string>(std::move(ex.request().body));
  ex.request().body.clear();
  if (auto st = service_.Bind(ex.context(), *body, req, body); !st.ok()) {
    Fail(ex, st.error());
    return false;
  }
  return true;
}

template <class R>
void Handler::Answer(Exchange& ex, const platform::Result<R>& result) {
  if (!result) return Fail(ex, result.error());
  auto body = platform::json::Encode(*result);
  if (!body) return Fail(ex, body.error());
  ex.JSON(200, *body);
}

void Handler::Info(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::Interface>(ex);
  if (!ds) return;
  Answer(ex, platform::Result<pc::InfoResponse>(ds->Info(ex.context())));
}

void Handler::CheckConnection(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::Interface>(ex);
  if (!ds) return;
  pc::ConnectRequest req;
  if (!Bind(ex, req)) return;
  if (auto st = ds->CheckConnection(ex.context(), req); !st.ok()) return Fail(ex, st.error());
  ex.writer().WriteHeader(200);  // status alone: nothing is written, the body stays empty
}

void Handler::GetColumns(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::Interface>(ex);
  if (!ds) return;
  pc::GetColumnsRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, ds->GetColumns(ex.context(), req));
}

void Handler::LoadDataMiddleware(Exchange& ex) {
  if (!Capability<plugin_use_case::Interface>(ex)) return;
  pc::LoadDataRequest req;
  if (!Bind(ex, req)) return;
  ex.Set(std::string(kBodyKey), std::move(req));
  auto& h = ex.writer().Header();
  h.Set("Content-Type", "application/x-ndjson");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Transfer-Encoding", "chunked");
  ex.writer().WriteHeader(200);
  (void)ex.writer().WriteHeaderNow();
  (void)ex.writer().Flush();
}

void Handler::LoadData(Exchange& ex) {
  const std::any* stored = ex.Get(kBodyKey);
  if (stored == nullptr) throw std::logic_error("Key \"" + std::string(kBodyKey) + "\" does not exist");
  const auto& req = std::any_cast<const pc::LoadDataRequest&>(*stored);
  auto stream = ds_->LoadData(ex.context(), req);
  const platform::Context& ctx = ex.context();
  // Each chunk goes out as it is made, on this thread: the writes pace the producer.
  ChunkLines lines(ex.writer());
  const plugin_use_case::StreamOutcome outcome = stream->Run([&](pc::DataChunk chunk) -> platform::Status {
    if (auto st = lines.Write(chunk); !st.ok()) {
      Log().ErrorlnWithCtx(ctx, platform::Wrap(st.error(), "plugin_api Handler LoadData writeChunk failed").Text());
      return st;
    }
    const platform::Status flushed = ex.writer().Flush();
    if (!flushed.ok() && !chunk.complete) {
      Log().ErrorlnWithCtx(ctx, "client gone in middle of stream");
      return flushed;
    }
    return platform::OkStatus();
  });
  using End = plugin_use_case::StreamOutcome::End;
  if (outcome.end == End::kComplete) return;
  // A line cut short (its rows went out in pieces) still ends as a valid line, marked
  // incomplete, before anything else is said. (A client that is gone gets nothing: the
  // writes fail.)
  (void)lines.EndOpenLine();
  if (outcome.err) Log().ErrorlnWithCtx(ctx, outcome.err.Text());
  pc::DataChunk last;
  if (outcome.end == End::kFailed) {
    last.error = platform::Root(outcome.err).Text();
    if (auto st = lines.Write(last); !st.ok()) {
      Log().ErrorlnWithCtx(ctx, platform::Wrap(st.error(), "plugin_api Handler LoadData writeChunk failed").Text());
    }
  } else if (ex.ServerStopping()) {
    // The data was cut by the shutdown, not by the client: say so in one last line, so that
    // the end of the response is not taken for the end of the data.
    last.error = std::string(kServiceStopping);
    (void)lines.Write(last);
  }
  (void)ex.writer().Flush();
}

namespace {

// The line's members after its rows: `,"progress":…,"total":…,"complete":…,"error":…}`.
platform::Result<std::string> LineTail(const pc::DataChunk& chunk) {
  pc::DataChunk rest;
  rest.progress = chunk.progress;
  rest.total = chunk.total;
  rest.complete = chunk.complete;
  rest.error = chunk.error;
  auto tail = platform::json::Encode(rest);
  if (!tail) return platform::Wrap(tail.error(), "module_api - writeChunk Marshal failed");
  constexpr std::string_view kNullData = R"({"data":null)";
  return tail->substr(kNullData.size());
}

}  // namespace

platform::Status ChunkLines::Write(const pc::DataChunk& chunk) {
  std::string line;
  if (chunk.partial) {
    // A piece of the line in progress: its rows, the line's head before the first.
    if (!open_) line = R"({"data":)";
    open_ = true;
    line += *chunk.data.encoded;
  } else if (chunk.data.encoded) {
    // Rows already written as JSON: the line is the chunk's own encoding with the rows in
    // place of its null data, built with one copy of the rows and handed over as it is.
    auto tail = LineTail(chunk);
    if (!tail) return tail.error();
    const std::string& rows = *chunk.data.encoded;
    line.reserve(tail->size() + rows.size() + 10);
    if (!open_) line.append(R"({"data":)");
    line.append(rows).append(*tail);
    line += '\n';
    open_ = false;
  } else {
    auto text = platform::json::Encode(chunk);
    if (!text) return platform::Wrap(text.error(), "module_api - writeChunk Marshal failed");
    line = std::move(*text);
    line += '\n';
  }
  if (auto n = w_.WriteOwned(std::move(line)); !n) return platform::Wrap(n.error(), "module_api - writeChunk Write failed");
  return platform::OkStatus();
}

platform::Status ChunkLines::EndOpenLine() {
  if (!open_) return platform::OkStatus();
  pc::DataChunk end;  // not complete, no error: the error line (if any) follows
  end.data = pc::DataType::FromEncoded("]");
  return Write(end);
}

void Handler::GetRows(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::TabularSourceInterface>(ex);
  if (!ds) return;
  pc::GetRowsRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, ds->GetRows(ex.context(), req));
}

void Handler::Aggregate(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::DatabaseInterface>(ex);
  if (!ds) return;
  pc::GetAggregateRequest req;
  if (!Bind(ex, req)) return;
  auto result = ds->Aggregate(ex.context(), req);
  if (!result) return Fail(ex, result.error());
  if (platform::fiber::InFiber() && result->rows && result->rows->size() > kRowsEncodedInPlace) {
    // A large answer is encoded (and its rows freed) on the executor, so that the I/O thread
    // this request shares with others is not held for it.
    auto body = platform::fiber::BlockingCall([&] {
      auto encoded = platform::json::Encode(*result);
      *result = pc::GetAggregateResponse();
      return encoded;
    });
    if (!body) return Fail(ex, body.error());
    return ex.JSONOwned(200, std::move(*body));
  }
  Answer(ex, result);
}

void Handler::CountAggregate(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::DatabaseInterface>(ex);
  if (!ds) return;
  pc::CountAggregateRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, ds->CountAggregate(ex.context(), req));
}

void Handler::TableList(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::DatabaseInterface>(ex);
  if (!ds) return;
  pc::TableListRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, ds->TableList(ex.context(), req));
}

void Handler::GetDsn(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::DatabaseInterface>(ex);
  if (!ds) return;
  pc::GetDSNRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, platform::Result<pc::GetDSNResponse>(ds->GetDsn(req)));
}

void Handler::AggregateFuncsImplemented(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::DatabaseInterface>(ex);
  if (!ds) return;
  Answer(ex, platform::Result<std::vector<std::string>>(ds->AggregateFuncsImplemented()));
}

bool Handler::OffersDatasetList() const { return ds_ != nullptr && ds_->As<plugin_use_case::ApiInterfaceList>() != nullptr; }
bool Handler::OffersDatasetTable() const {
  return ds_ != nullptr && ds_->As<plugin_use_case::ApiInterfaceTable>() != nullptr;
}

void Handler::DatasetList(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::ApiInterfaceList>(ex);
  if (!ds) return;
  pc::DatasetListRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, ds->DatasetList(ex.context(), req));
}

void Handler::DatasetTable(Exchange& ex) {
  auto* ds = Capability<plugin_use_case::ApiInterfaceTable>(ex);
  if (!ds) return;
  pc::DatasetTableRequest req;
  if (!Bind(ex, req)) return;
  Answer(ex, ds->DatasetTable(ex.context(), req));
}

}  // namespace plugin_api
