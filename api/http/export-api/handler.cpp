/*
 * Streams rows from a request body into an exporter and sends back either the exported bytes or a
 * status. Each endpoint first gets the exporter capability and stops if it is missing. For the two
 * row exports, one JSON stream reader is shared in sequence: the column list is taken from it on
 * the request's thread, then a background task reads the rows into a bounded queue that the
 * exporter drains. The task is stopped and joined before any answer is chosen, so a bad row found
 * late still turns into an error answer and not a 200.
 */
#include "api/http/export-api/handler.h"

#include <cctype>
#include <sstream>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/server-errors/server_errors.h"
#include "platform/core/executor.h"
#include "platform/json/record.h"
#include "platform/json/stream_reader.h"

namespace export_api {

namespace puc = plugin_use_case;
using platform::Error;
using platform::http::Exchange;
using platform::json::Field;
using platform::json::UriField;

namespace {

struct ArchiveIDUri {
  static constexpr std::string_view kName = "ArchiveIDUri";
  std::string ArchiveID;
  static constexpr auto Fields() { return std::tuple{UriField("id", &ArchiveIDUri::ArchiveID, "required,min=1")}; }
};

struct ExportToArchiveURI {
  static constexpr std::string_view kName = "ExportToArchiveURI";
  std::string ArchiveID;
  std::string NewPageName;
  static constexpr auto Fields() {
    return std::tuple{UriField("id", &ExportToArchiveURI::ArchiveID, "required,min=1"),
                      UriField("page_name", &ExportToArchiveURI::NewPageName, "required,min=1")};
  }
};

// The size test comes first because std::equal reads as many characters from b as a holds. The
// casts keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The column list: a JSON array of {"name","column_type"} objects.
platform::Result<std::vector<puc::ExportColumnInfo>> ReadColumns(platform::json::ValueStreamReader& reader) {
  // Takes exactly one value and leaves the reader at the first row, so this must finish before a
  // RowReader starts on the same reader.
  auto first = reader.Next();
  if (!first) return first.error();
  if (!first->has_value()) return Error::New("EOF");
  const auto& v = **first;
  if (!v.is_array()) return Error::New("json: cannot unmarshal value into a list of columns");
  std::vector<puc::ExportColumnInfo> columns;
  for (const auto& e : v.as_array()) {
    // A null element counts as a column with empty name and type, while a null in place of the
    // whole list is refused above. For example [{"NAME":"a","x":1},null] gives two columns: one
    // named a with no type, and an empty one.
    if (e.is_null()) {
      columns.emplace_back();
      continue;
    }
    if (!e.is_object()) return Error::New("json: cannot unmarshal value into a column");
    puc::ExportColumnInfo c;
    for (const auto& [k, m] : e.as_object()) {
      std::string* target = EqualFold(k, "name") ? &c.Name : EqualFold(k, "column_type") ? &c.ColumnType : nullptr;
      // Unknown keys are skipped whatever their type, and a null value leaves the field empty.
      if (target == nullptr || m.is_null()) continue;
      if (!m.is_string()) return Error::New("json: cannot unmarshal value into field ColumnsInfo." + k + " of type string");
      *target = m.as_string();
    }
    columns.push_back(std::move(c));
  }
  return columns;
}

// The row reader of one request: reads rows from the body into a queue of 10 until the end,
// a bad value, or the stop signal (also while it waits for queue room).
class RowReader {
 public:
  explicit RowReader(platform::json::ValueStreamReader& reader) : rows_(10) {
    auto [ctx, stop] = platform::WithCancel(platform::Context::Background());
    // The context and stop function are set before the task starts, since its loop reads stop_ctx_
    // at once. The task also keeps this and the reader by reference, so both must outlive it.
    stop_ctx_ = ctx;
    stop_ = stop;
    task_ = platform::Task([this, &reader] {
      for (;;) {
        if (stop_ctx_.Done()) break;
        auto next = reader.Next();
        if (!next) {
          // err_ is written by the task alone and read after Join, which is why it needs no lock.
          err_ = platform::Wrap(next.error(), "plugin_api - getRowsChan Decode failed");
          break;
        }
        if (!next->has_value()) break;
        const auto& v = **next;
        if (!v.is_array() && !v.is_null()) {
          err_ = platform::Wrap(Error::New("json: cannot unmarshal value into a row"), "plugin_api - getRowsChan Decode failed");
          break;
        }
        // A null row is passed on as a row without cells; its length is not compared with the
        // column count here.
        puc::ExportRow row = v.is_array() ? v.as_array() : puc::ExportRow{};
        if (!rows_.Push(stop_ctx_, std::move(row)).ok()) break;  // stopped while waiting for room
      }
      // Closing on every way out of the loop, errors included, tells the exporter that no more
      // rows will come; without it a consumer waiting on the queue could wait forever.
      rows_.Close();
    });
  }
  ~RowReader() { (void)Stop(); }
  platform::BoundedQueue<puc::ExportRow>* Rows() { return &rows_; }
  // Gives the stop signal and returns the reader's final error.
  Error Stop() {
    // Cancel before joining: a task blocked on a full queue, with 10 rows waiting, would otherwise
    // never end once the exporter has stopped taking rows. The destructor calls this again after a
    // handler has, so both steps have to bear repetition.
    stop_();
    task_.Join();
    return err_;
  }

 private:
  platform::BoundedQueue<puc::ExportRow> rows_;
  platform::Context stop_ctx_;
  platform::CancelFunc stop_;
  Error err_;
  platform::Task task_;  // last: joined first
};

// The ServiceError for a missing or busy archive; its source is the error's direct cause when
// the error wraps exactly one other error.
Error ArchiveError(const Error& err) {
  Error source;
  if (auto children = err.Node()->Children(); children.size() == 1) source = children.front();
  return tools::server_errors::NewBadRequest("archive with provided id not exist or in use", source);
}

Error MismatchError(const puc::ColumnNumberMismatchError& m) {
  return tools::server_errors::NewBadRequest("num of expected and actual columns mismatch",
                                             platform::MakeError<puc::ColumnNumberMismatchError>(m));
}

}  // namespace

bool Handler::Offers() const { return ds_ != nullptr && dynamic_cast<puc::ExporterInterface*>(ds_) != nullptr; }

// On null the 501 is already set, so callers return without writing anything more.
puc::ExporterInterface* Handler::Exporter(Exchange& ex) {
  auto* exporter = ds_ ? dynamic_cast<puc::ExporterInterface*>(ds_) : nullptr;
  if (exporter == nullptr) ex.AbortWithStatus(501);
  return exporter;
}

void Handler::Fail(Exchange& ex, const Error& err) {
  auto answer = service_.ResponseError(ex.context(), err);
  ex.Abort();
  ex.JSON(answer.status, answer.body);
}

// The 200 and its headers go out before the first read, so a later failure can only be logged and
// the client sees a body cut short. A read of 0 bytes is the end of the stream. Every path leaves
// the loop by break, so Close runs after failures too.
void Handler::Copy(Exchange& ex, puc::ReadCloser& stream, const char* what) {
  auto& w = ex.writer();
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("Transfer-Encoding", "chunked");
  w.WriteHeader(200);
  (void)w.WriteHeaderNow();
  auto& log = tools::system_logger::SystemLogger::Instance();
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = stream.Read(buf.data(), buf.size());
    if (!n) {
      log.ErrorfWithCtx(ex.context(), "plugin_api {} Copy failed: {}", what, n.error());
      break;
    }
    if (*n == 0) break;
    if (auto wrote = w.Write(std::string_view(buf.data(), *n)); !wrote) {
      log.ErrorfWithCtx(ex.context(), "plugin_api {} Copy failed: {}", what, wrote.error());
      break;
    }
  }
  if (auto st = stream.Close(); !st.ok()) log.ErrorfWithCtx(ex.context(), "plugin_api {} Close failed: {}", what, st.error());
}

void Handler::Export(Exchange& ex) {
  auto* exporter = Exporter(ex);
  if (!exporter) return;
  // Declaration order matters from here on: locals are destroyed in reverse, so rows joins its
  // task before the reader goes, and the reader goes before the text it reads.
  std::istringstream body(ex.request().body);
  platform::json::ValueStreamReader reader(body);
  auto columns = ReadColumns(reader);
  if (!columns) return Fail(ex, tools::server_errors::NewBadRequest("invalid json format", columns.error()));
  RowReader rows(reader);
  auto result = exporter->Export(ex.context(), {*columns, rows.Rows()});
  // Braced lists are evaluated left to right, and Stop runs even when the export succeeded,
  // because a decode error in the rows is known only from it. The exporter must have taken the
  // rows it needs before it returns, as reading ends here.
  Error err = platform::JoinWith({result.ok() ? Error() : result.error(), rows.Stop()}, "; ");
  if (err) {
    if (const auto* m = platform::As<puc::ColumnNumberMismatchError>(err)) return Fail(ex, MismatchError(*m));
    return Fail(ex, err);
  }
  Copy(ex, **result, "Export");
}

void Handler::CreateArchive(Exchange& ex) {
  auto* exporter = Exporter(ex);
  if (!exporter) return;
  auto id = exporter->CreateArchive(ex.context());
  if (!id) return Fail(ex, id.error());
  std::string body;
  platform::json::Writer w(body);
  w.BeginObject().Key("id").String(*id).EndObject();
  ex.Abort();
  ex.JSON(200, body);
}

void Handler::ExportToArchive(Exchange& ex) {
  auto* exporter = Exporter(ex);
  if (!exporter) return;
  ExportToArchiveURI uri;
  // The path parameters are bound before the body is parsed, so a request wrong in both gets the
  // binding error.
  if (auto st = service_.BindUri(ex.context(), ex.Params(), uri); !st.ok()) return Fail(ex, st.error());
  std::istringstream body(ex.request().body);
  platform::json::ValueStreamReader reader(body);
  auto columns = ReadColumns(reader);
  if (!columns) return Fail(ex, tools::server_errors::NewBadRequest("invalid json format", columns.error()));
  RowReader rows(reader);
  platform::Status st = exporter->ExportToArchive(ex.context(), {uri.ArchiveID, uri.NewPageName}, {*columns, rows.Rows()});
  Error err = platform::JoinWith({st.error(), rows.Stop()}, "; ");
  if (err) {
    // The archive test comes before the mismatch test, so it decides the answer if the joined
    // error holds both.
    if (platform::Is(err, puc::kArchiveNotExist)) return Fail(ex, ArchiveError(err));
    if (const auto* m = platform::As<puc::ColumnNumberMismatchError>(err)) return Fail(ex, MismatchError(*m));
    return Fail(ex, err);
  }
  ex.Abort();
  ex.writer().WriteHeader(200);
}

void Handler::DownloadArchive(Exchange& ex) {
  auto* exporter = Exporter(ex);
  if (!exporter) return;
  ArchiveIDUri uri;
  if (auto st = service_.BindUri(ex.context(), ex.Params(), uri); !st.ok()) return Fail(ex, st.error());
  auto stream = exporter->DownloadArchive(ex.context(), uri.ArchiveID);
  if (!stream) {
    if (platform::Is(stream.error(), puc::kArchiveNotExist)) return Fail(ex, ArchiveError(stream.error()));
    return Fail(ex, stream.error());
  }
  Copy(ex, **stream, "Export");
}

}  // namespace export_api
