/*
 * Logs one line for a request after the later handlers have run, optionally with a bounded copy of
 * the response body. LogMiddleware swaps a BodyWriter in for the exchange's writer, calls Next,
 * puts the original writer back and then fills LogParams from the finished exchange. The
 * formatter, or a built-in layout, turns these into text, and recorded errors decide the log
 * level.
 */
#include "libs/tools/middleware/log_middleware.h"

#include <algorithm>
#include <cstdio>

namespace tools::middleware {

void BodyWriter::Keep(std::string_view data) {
  // The inner min keeps the subtraction from wrapping below zero. With a limit of 10, 8 bytes held
  // and 5 arriving, keep is 2 and left_out_ grows by 3.
  size_t keep = std::min(data.size(), limit_ - std::min(limit_, body_.size()));
  body_.append(data.substr(0, keep));
  left_out_ += data.size() - keep;
}

platform::Result<size_t> BodyWriter::Write(std::string_view data) {
  Keep(data);
  auto n = inner_.Write(data);
  if (!n) return platform::Wrap(n.error(), "tools module BodyWriter Write Write failed");
  return n;
}

platform::Result<size_t> BodyWriter::WriteOwned(std::string data) {
  // The copy must be taken first, because the next step moves the data away.
  Keep(data);
  auto n = inner_.WriteOwned(std::move(data));
  if (!n) return platform::Wrap(n.error(), "tools module BodyWriter Write Write failed");
  return n;
}

std::string BodyWriter::Body() const {
  if (left_out_ == 0) return body_;
  return body_ + "... (" + std::to_string(left_out_) + " more bytes not logged)";
}

std::string RenderErrors(const std::vector<platform::http::RecordedError>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    char num[24];
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    out += "Error #" + std::string(num) + ": " + errors[i].err.Text() + "\n";
    if (!errors[i].meta.empty()) out += "     Meta: " + errors[i].meta + "\n";
  }
  return out;
}

platform::http::HandlerFunc LogMiddleware(LoggerConfig config) {
  config.Logger = tools::logging::OrStandardError(std::move(config.Logger));
  // The handler captures a shared_ptr, so copies of the handler share one immutable configuration.
  auto cfg = std::make_shared<const LoggerConfig>(std::move(config));
  return [cfg](platform::http::Exchange& ex) {
    auto start = std::chrono::steady_clock::now();
    // Path and query are copied before Next, so the log shows them as they were on entry.
    const std::string path = ex.request().path;
    const std::string raw_query = ex.request().raw_query;

    std::optional<BodyWriter> capture;
    bool no_capture = std::find(cfg->NoCapturePaths.begin(), cfg->NoCapturePaths.end(), path) != cfg->NoCapturePaths.end();
    platform::http::ResponseWriter* original = &ex.writer();
    if (cfg->WithResponse && !no_capture) {
      capture.emplace(*original);
      ex.SetWriter(&*capture);
    }
    ex.Next();
    // The capture is a local of this handler; leaving it installed would give the exchange a
    // dangling writer.
    if (capture) ex.SetWriter(original);

    // Tested after Next, so a skipped path is still served and just goes unlogged.
    if (std::find(cfg->SkipPaths.begin(), cfg->SkipPaths.end(), path) != cfg->SkipPaths.end()) return;

    LogParams p;
    p.Request = &ex.request();
    p.TimeStamp = std::chrono::system_clock::now();
    p.Latency = std::chrono::steady_clock::now() - start;
    p.ClientIP = ex.request().remote_ip;
    p.Method = ex.request().method;
    p.StatusCode = ex.writer().StatusCode();
    p.ErrorMessage = RenderErrors(ex.Errors());
    p.BodySize = ex.writer().Size();
    p.Keys = &ex.Keys();
    p.Path = raw_query.empty() ? path : path + "?" + raw_query;
    if (capture) p.ResponseBody = capture->Body();

    std::string line;
    if (cfg->Formatter) {
      line = cfg->Formatter(p);
    } else {
      line = "[HTTP] " + p.Method + " " + p.Path + " " + std::to_string(p.StatusCode) + " " +
             std::to_string(p.BodySize) + " " + p.ClientIP + " " + p.ErrorMessage;
    }
    if (!p.ErrorMessage.empty()) {
      cfg->Logger->ErrorlnWithCtx(ex.context(), line);
    } else {
      cfg->Logger->InfolnWithCtx(ex.context(), line);
    }
  };
}

}  // namespace tools::middleware
