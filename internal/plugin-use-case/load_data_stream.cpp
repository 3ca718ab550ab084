#include "internal/plugin-use-case/plugin_use_case.h"

namespace plugin_use_case {

const platform::Error kArchiveNotExist = platform::Error::New("archive not exist or in use");

std::string ColumnNumberMismatchError::Text() const {
  return "got row with " + std::to_string(NumOfColumnsActual) + " columns, but expected " +
         std::to_string(NumOfColumnsExpected);
}

LoadDataStream::LoadDataStream(const platform::Context& ctx, Producer producer) {
  auto [c, cancel] = platform::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  producer_ = platform::Task([this, producer = std::move(producer)] {
    EmitChunk emit = [this](pc::DataChunk chunk) { return items_.Send(ctx_, Item(std::move(chunk))); };
    platform::Status st = producer(ctx_, emit);
    if (!st.ok() && !ctx_.Done()) (void)items_.Send(ctx_, Item(st.error()));
    items_.Close();
  });
}

LoadDataStream::~LoadDataStream() {
  cancel_();
  items_.Close();
  producer_.Join();
}

LoadDataEvent LoadDataStream::Next(const platform::Context& ctx) {
  LoadDataEvent ev;
  auto item = items_.Receive(ctx);
  if (!item) {
    ev.kind = LoadDataEvent::Kind::kContextDone;
    ev.err = item.error();
    return ev;
  }
  if (!item->has_value()) {
    // A producer stopped by the end of the request closes the hand-over without a word; to the
    // consumer that is the end of its context, not of the data.
    if (ctx.Done()) {
      ev.kind = LoadDataEvent::Kind::kContextDone;
      ev.err = ctx.Err();
    } else {
      ev.kind = LoadDataEvent::Kind::kEnd;
    }
    return ev;
  }
  if (auto* chunk = std::get_if<pc::DataChunk>(&**item)) {
    ev.kind = LoadDataEvent::Kind::kChunk;
    ev.chunk = std::move(*chunk);
  } else {
    ev.kind = LoadDataEvent::Kind::kError;
    ev.err = std::get<platform::Error>(**item);
  }
  return ev;
}

}  // namespace plugin_use_case
