#include "internal/plugin-use-case/plugin_use_case.h"

namespace plugin_use_case {

StreamOutcome LoadDataStream::Run(const EmitChunk& sink) {
  bool completed = false;  // the complete chunk was handed over
  const platform::Status st = producer_(ctx_, [&](pc::DataChunk chunk) {
    const bool last = chunk.complete;
    platform::Status sent = sink(std::move(chunk));
    completed = last && sent.ok();
    return sent;
  });
  StreamOutcome out;
  if (completed) {
    out.end = StreamOutcome::End::kComplete;
  } else if (!st.ok() && !ctx_.Done()) {
    out.end = StreamOutcome::End::kFailed;
    out.err = st.error();
  } else {
    // The request ended first (a producer stops quietly then, or with the context's error).
    out.end = StreamOutcome::End::kCut;
    out.err = ctx_.Done() ? ctx_.Err() : st.ok() ? platform::Error() : st.error();
  }
  if (on_end_) on_end_(out);
  return out;
}

const platform::Error kArchiveNotExist = platform::Error::New("archive not exist or in use");

std::string ColumnNumberMismatchError::Text() const {
  return "got row with " + std::to_string(NumOfColumnsActual) + " columns, but expected " +
         std::to_string(NumOfColumnsExpected);
}

}  // namespace plugin_use_case
