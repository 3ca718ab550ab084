/*
 * Wraps rabbitmq-c in connections, channels and delivery streams that several threads can use. One
 * mutex in Connection::Impl guards the library state and the channel map. A pump thread waits on
 * the socket without the lock, then takes it to read frames and dispatch them: deliveries go to a
 * consumer's stream, confirmations to the channel's sets. Calls on a Channel run their library
 * call under the same lock, then wake the pump where a reply was read. A connection failure ends
 * the connection once and for good, closing its channels and streams.
 */
#include "libs/tools/rabbitmq/amqp.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

namespace tools::rabbitmq::amqp {

using platform::Error;
using platform::OkStatus;
using platform::Result;
using platform::Status;

namespace {

// Bounds how long an RPC waits for the broker. The connection's lock is held during that wait, so
// this also bounds how long the pump and other callers are held up by it.
constexpr std::chrono::seconds kRpcTimeout{30};
// The pump runs at least about this often on a silent socket, so that heartbeats are sent and
// missed ones noticed.
constexpr int kPumpIntervalMs = 1000;
constexpr int kFrameMax = 131072;

// A view, not a copy: the string must outlive the library call that uses it. The const_cast is
// there because the library's type has a plain pointer even for input.
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
// Copies the bytes, so the result stays valid after the library releases its buffers.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// Negative durations become zero, which matters for a deadline that has already passed. 1,500,000
// microseconds become 1 second and 500,000 microseconds.
timeval ToTimeval(std::chrono::microseconds d) {
  if (d.count() < 0) d = std::chrono::microseconds(0);
  return timeval{static_cast<time_t>(d.count() / 1000000), static_cast<suseconds_t>(d.count() % 1000000)};
}

Error StatusError(int status) { return Error::New(amqp_error_string2(status)); }

// A field table in rabbitmq-c's form; points into the Table it was made from.
class WireTable {
 public:
  explicit WireTable(const Table& t) {
    entries_.reserve(t.size());
    for (const auto& [key, value] : t) {
      amqp_table_entry_t e{};
      e.key = Bytes(key);
      if (const auto* s = std::get_if<std::string>(&value)) {
        e.value.kind = AMQP_FIELD_KIND_UTF8;
        e.value.value.bytes = Bytes(*s);
      } else if (const auto* i = std::get_if<int64_t>(&value)) {
        e.value.kind = AMQP_FIELD_KIND_I64;
        e.value.value.i64 = *i;
      } else {
        e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        e.value.value.boolean = std::get<bool>(value) ? 1 : 0;
      }
      entries_.push_back(e);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    // Set after the last push_back, because growth of the vector would move the entries. For the
    // same reason a WireTable should not be copied: the copy would point at the source's entries.
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  const amqp_table_t& get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

Table FromWire(const amqp_table_t& t) {
  Table out;
  for (int i = 0; i < t.num_entries; ++i) {
    const amqp_table_entry_t& e = t.entries[i];
    const amqp_field_value_t& v = e.value;
    std::string key = Text(e.key);
    // The integer kinds all end up in the table's int64_t alternative, so a reader need not know
    // which width the sender chose.
    switch (v.kind) {
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES: out[key] = Text(v.value.bytes); break;
      case AMQP_FIELD_KIND_BOOLEAN: out[key] = v.value.boolean != 0; break;
      case AMQP_FIELD_KIND_I8: out[key] = int64_t{v.value.i8}; break;
      case AMQP_FIELD_KIND_U8: out[key] = int64_t{v.value.u8}; break;
      case AMQP_FIELD_KIND_I16: out[key] = int64_t{v.value.i16}; break;
      case AMQP_FIELD_KIND_U16: out[key] = int64_t{v.value.u16}; break;
      case AMQP_FIELD_KIND_I32: out[key] = int64_t{v.value.i32}; break;
      case AMQP_FIELD_KIND_U32: out[key] = int64_t{v.value.u32}; break;
      case AMQP_FIELD_KIND_I64: out[key] = v.value.i64; break;
      case AMQP_FIELD_KIND_U64: out[key] = static_cast<int64_t>(v.value.u64); break;
      default: break;  // other kinds are not used by this service
    }
  }
  return out;
}

// Basic properties in rabbitmq-c's form; points into the Properties it was made from.
class WireProperties {
 public:
  explicit WireProperties(const Properties& p) {
    // Copies a set property into its field and marks it present.
    auto set = [&](const auto& v, auto& field, amqp_flags_t flag) {
      if (!v) return;
      // Text fields become views into the source string, while numeric fields are assigned by
      // value.
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, amqp_bytes_t>) {
        field = Bytes(*v);
      } else {
        field = *v;
      }
      // The library encodes a property only if its flag is set; without the flag the assigned
      // field would not be sent.
      props_._flags |= flag;
    };
    set(p.content_type, props_.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
    set(p.content_encoding, props_.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
    if (p.headers) {
      // Kept as a member because props_.headers points into this table's entries and is read
      // later, when the message is published.
      headers_.emplace(*p.headers);
      props_.headers = headers_->get();
      props_._flags |= AMQP_BASIC_HEADERS_FLAG;
    }
    set(p.delivery_mode, props_.delivery_mode, AMQP_BASIC_DELIVERY_MODE_FLAG);
    set(p.priority, props_.priority, AMQP_BASIC_PRIORITY_FLAG);
    set(p.correlation_id, props_.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
    set(p.reply_to, props_.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
    set(p.expiration, props_.expiration, AMQP_BASIC_EXPIRATION_FLAG);
    set(p.message_id, props_.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
    set(p.timestamp, props_.timestamp, AMQP_BASIC_TIMESTAMP_FLAG);
    set(p.type, props_.type, AMQP_BASIC_TYPE_FLAG);
    set(p.user_id, props_.user_id, AMQP_BASIC_USER_ID_FLAG);
    set(p.app_id, props_.app_id, AMQP_BASIC_APP_ID_FLAG);
  }
  const amqp_basic_properties_t* get() const { return &props_; }

 private:
  amqp_basic_properties_t props_{};
  std::optional<WireTable> headers_;
};

// Fields are read only when their flag is set, so an absent property stays nullopt and differs
// from one sent as empty text. Text is copied out of the frame.
Properties FromWire(const amqp_basic_properties_t& w) {
  Properties p;
  auto text = [&](amqp_flags_t flag, amqp_bytes_t field, std::optional<std::string>& out) {
    if (w._flags & flag) out = Text(field);
  };
  text(AMQP_BASIC_CONTENT_TYPE_FLAG, w.content_type, p.content_type);
  text(AMQP_BASIC_CONTENT_ENCODING_FLAG, w.content_encoding, p.content_encoding);
  if (w._flags & AMQP_BASIC_HEADERS_FLAG) p.headers = FromWire(w.headers);
  if (w._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) p.delivery_mode = w.delivery_mode;
  if (w._flags & AMQP_BASIC_PRIORITY_FLAG) p.priority = w.priority;
  text(AMQP_BASIC_CORRELATION_ID_FLAG, w.correlation_id, p.correlation_id);
  text(AMQP_BASIC_REPLY_TO_FLAG, w.reply_to, p.reply_to);
  text(AMQP_BASIC_EXPIRATION_FLAG, w.expiration, p.expiration);
  text(AMQP_BASIC_MESSAGE_ID_FLAG, w.message_id, p.message_id);
  if (w._flags & AMQP_BASIC_TIMESTAMP_FLAG) p.timestamp = w.timestamp;
  text(AMQP_BASIC_TYPE_FLAG, w.type, p.type);
  text(AMQP_BASIC_USER_ID_FLAG, w.user_id, p.user_id);
  text(AMQP_BASIC_APP_ID_FLAG, w.app_id, p.app_id);
  return p;
}

Error ExceptionError(uint16_t code, amqp_bytes_t text) {
  return Error::New(fmt::format("Exception ({}) Reason: \"{}\"", code, Text(text)));
}

}  // namespace

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon in the host marks an IPv6 literal. It gets brackets, so that its last group cannot be
  // taken for the port; host "mq" with port "5672" simply gives "mq:5672".
  if (host.find(':') == std::string::npos) return host + ":" + port;
  return "[" + host + "]:" + port;
}

// ---- DeliveryStream -------------------------------------------------------------------

std::optional<Delivery> DeliveryStream::Next(const platform::Context& ctx) {
  // The callback takes mu_ so that its notification cannot fall between the waiter's check and its
  // sleep. It is registered before the lock below is taken and, being declared first, is destroyed
  // after that lock is released.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || ended_ || ctx.Done(); });
  // Queued deliveries win over an end or a cancellation: nullopt is returned only once the queue
  // is empty.
  if (items_.empty()) return std::nullopt;
  Delivery d = std::move(items_.front());
  items_.pop_front();
  return d;
}

// The queue has no limit of its own and Push does not wait, so the pump is not held up by a slow
// consumer. Qos on the channel is the means to limit unacknowledged deliveries.
void DeliveryStream::Push(Delivery d) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(d));
  cv_.notify_all();
}

// The end is permanent, but deliveries queued before it can still be read with Next.
void DeliveryStream::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

// ---- Connection -----------------------------------------------------------------------

struct Connection::Impl {
  // Bookkeeping of one open channel. Removing the entry from the map is what marks the channel
  // closed, so code must look it up again after releasing the lock.
  struct ChannelState {
    std::map<std::string, std::shared_ptr<DeliveryStream>> consumers;
    // A delivery (or a returned message, which is dropped) whose content is arriving.
    std::optional<Delivery> pending;
    bool pending_is_return = false;
    // Body bytes still to come for the pending message.
    uint64_t remaining = 0;
    // Confirm mode: the next publish number, and the publishes not yet acknowledged or
    // rejected by the broker.
    bool confirm = false;
    // Starts at 1 because the broker numbers publishes from 1 once confirm mode is on.
    uint64_t next_seq = 1;
    // Ordered, so that a confirmation of several publishes can be removed as one range.
    std::set<uint64_t> unconfirmed;
    std::set<uint64_t> rejected;
  };

  // Guards the fields below. Once the pump runs, reads and writes through the library also happen
  // under it, since a rabbitmq-c connection must not be used by two threads at once.
  std::mutex mu;
  std::condition_variable cv;  // ended / stop / confirmations
  amqp_connection_state_t state = nullptr;
  // An eventfd that interrupts the pump's poll; see Wake.
  int wake_fd = -1;
  // Once true it stays true; there is no reconnect inside this object.
  bool ended = false;
  bool stop = false;
  std::optional<Error> reason;  // set when ended by a failure
  std::map<uint16_t, ChannelState> channels;
  // Ids of live Channel objects, open or not: an id is not given out again while an object
  // still holds it, or that object's Close would end the new channel of the same number.
  std::set<uint16_t> held;
  std::vector<Connection::BlockedFn> blocked_fns;
  std::thread pump;

  // Runs when no pump is using the state: either ~Connection has joined it, or Dial failed before
  // starting it. The checks cover a Dial that failed halfway through the setup.
  ~Impl() {
    if (state) amqp_destroy_connection(state);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Makes the pump run Drain soon. A call waiting for its RPC reply may have read other frames
  // into the library's own queue, where poll on the socket cannot see them; without the wake they
  // would lie there until the next frame or the poll timeout.
  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Ends the connection with `why` (nullopt: closed by us). Ends every consumer stream.
  void MarkEnded(std::optional<Error> why) {
    // The first reason wins, so a follow-up failure does not hide the original cause.
    if (ended) return;
    ended = true;
    reason = std::move(why);
    int fd = amqp_get_sockfd(state);
    // Shuts the socket down without closing it: the descriptor still belongs to the library and is
    // freed with the state, while the pump's poll returns at once.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& [id, ch] : channels) {
      for (auto& [tag, stream] : ch.consumers) stream->End();
    }
    // This invalidates references and iterators into the map, so callers must not touch a
    // ChannelState after MarkEnded.
    channels.clear();
    cv.notify_all();
  }

  // An unknown id is ignored, so it may be called again for a channel that has already gone. The
  // id stays in held until the Channel object is destroyed.
  void ChannelEnded(uint16_t id) {
    auto it = channels.find(id);
    if (it == channels.end()) return;
    for (auto& [tag, stream] : it->second.consumers) stream->End();
    channels.erase(it);
    cv.notify_all();
  }

  // Meant for use once ended is set. After a Close of our own there is no reason, and the plain
  // text is returned.
  Error EndedError() const {
    return reason ? platform::Wrap(*reason, "connection closed") : Error::New("connection closed");
  }

  // The error of an RPC reply; also acknowledges a broker close and records its effect.
  std::optional<Error> ReplyError(uint16_t channel, const amqp_rpc_reply_t& r) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL: return std::nullopt;
      case AMQP_RESPONSE_NONE: return Error::New("missing RPC reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        Error e = StatusError(r.library_error);
        // After a library error, such as a timeout or a broken socket, replies can no longer be
        // matched to requests, so the whole connection is ended.
        MarkEnded(e);
        return e;
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error e = ExceptionError(m->reply_code, m->reply_text);
          amqp_connection_close_ok_t ok{};
          // Must go out before MarkEnded, which shuts the socket down.
          amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          MarkEnded(e);
          return e;
        }
        // A channel exception, such as declaring a queue with different arguments, costs just this
        // channel; the connection and its other channels carry on.
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          Error e = ExceptionError(m->reply_code, m->reply_text);
          amqp_channel_close_ok_t ok{};
          amqp_send_method(state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          ChannelEnded(channel);
          return e;
        }
        return Error::New(fmt::format("unexpected method {:#x}", r.reply.id));
    }
    return Error::New("unknown RPC reply");
  }

  // Reads and dispatches every frame that is ready, without waiting. Heartbeats are sent
  // (and missed ones detected) by the library inside this call.
  void Drain() {
    // Tested again on each round, because a dispatched frame may itself end the connection.
    while (!ended) {
      amqp_frame_t f;
      timeval tv{0, 0};
      int st = amqp_simple_wait_frame_noblock(state, &f, &tv);
      if (st == AMQP_STATUS_TIMEOUT) break;
      if (st != AMQP_STATUS_OK) {
        MarkEnded(StatusError(st));
        return;
      }
      Dispatch(f);
    }
    // Comes after dispatching, since decoded frames point into these buffers; Dispatch copies out
    // what it keeps.
    if (!ended) amqp_maybe_release_buffers(state);
  }

  // A confirmation of publish `tag` (and all before it when `multiple`).
  void Confirm(uint16_t channel, uint64_t tag, bool multiple, bool rejected) {
    auto it = channels.find(channel);
    if (it == channels.end()) return;
    ChannelState& ch = it->second;
    // With 3, 4 and 5 outstanding and tag 4, multiple gives the range 3 to 4 and leaves 5. Without
    // multiple, just 4 is taken.
    auto end = ch.unconfirmed.upper_bound(tag);
    auto begin = multiple ? ch.unconfirmed.begin() : ch.unconfirmed.find(tag);
    // Nothing is outstanding, or the tag is not known. Returning here also keeps std::next below
    // from stepping past the end.
    if (begin == ch.unconfirmed.end()) return;
    if (!multiple) end = std::next(begin);
    // Must precede the erase, which invalidates the range.
    if (rejected) ch.rejected.insert(begin, end);
    ch.unconfirmed.erase(begin, end);
    cv.notify_all();
  }

  // Handles one frame; the caller holds mu. A message arrives as a method frame, a header frame
  // and then body frames, so the method starts a pending delivery and the later frames complete
  // it.
  void Dispatch(const amqp_frame_t& f) {
    if (f.frame_type == AMQP_FRAME_METHOD) {
      switch (f.payload.method.id) {
        case AMQP_CONNECTION_CLOSE_METHOD: {
          auto* m = static_cast<amqp_connection_close_t*>(f.payload.method.decoded);
          Error e = ExceptionError(m->reply_code, m->reply_text);
          amqp_connection_close_ok_t ok{};
          amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          MarkEnded(e);
          return;
        }
        case AMQP_CONNECTION_BLOCKED_METHOD: {
          auto* m = static_cast<amqp_connection_blocked_t*>(f.payload.method.decoded);
          // Callbacks run with mu held, on the pump thread or a publishing one. They must be quick
          // and must not call back into the connection or its channels, which would deadlock on
          // the mutex.
          for (const auto& fn : blocked_fns) fn(true, Text(m->reason));
          return;
        }
        case AMQP_CONNECTION_UNBLOCKED_METHOD:
          for (const auto& fn : blocked_fns) fn(false, "");
          return;
        case AMQP_CHANNEL_CLOSE_METHOD: {
          amqp_channel_close_ok_t ok{};
          amqp_send_method(state, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          // The waiters in WaitConfirms are woken by this, and later calls on the channel report
          // "channel closed".
          ChannelEnded(f.channel);
          return;
        }
        case AMQP_BASIC_DELIVER_METHOD: {
          auto it = channels.find(f.channel);
          if (it == channels.end()) return;
          auto* m = static_cast<amqp_basic_deliver_t*>(f.payload.method.decoded);
          Delivery d;
          d.consumer_tag = Text(m->consumer_tag);
          d.delivery_tag = m->delivery_tag;
          d.redelivered = m->redelivered != 0;
          d.exchange = Text(m->exchange);
          d.routing_key = Text(m->routing_key);
          it->second.pending = std::move(d);
          it->second.pending_is_return = false;
          return;
        }
        case AMQP_BASIC_RETURN_METHOD: {
          auto it = channels.find(f.channel);
          if (it == channels.end()) return;
          // The content of a returned message still follows. This placeholder absorbs it, and the
          // flag makes the completed message be dropped.
          it->second.pending = Delivery{};
          it->second.pending_is_return = true;
          return;
        }
        case AMQP_BASIC_ACK_METHOD: {
          auto* m = static_cast<amqp_basic_ack_t*>(f.payload.method.decoded);
          Confirm(f.channel, m->delivery_tag, m->multiple != 0, false);
          return;
        }
        case AMQP_BASIC_NACK_METHOD: {
          auto* m = static_cast<amqp_basic_nack_t*>(f.payload.method.decoded);
          Confirm(f.channel, m->delivery_tag, m->multiple != 0, true);
          return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {  // the broker cancelled a consumer (queue deleted)
          auto it = channels.find(f.channel);
          if (it == channels.end()) return;
          auto* m = static_cast<amqp_basic_cancel_t*>(f.payload.method.decoded);
          auto c = it->second.consumers.find(Text(m->consumer_tag));
          if (c != it->second.consumers.end()) {
            c->second->End();
            it->second.consumers.erase(c);
          }
          return;
        }
        default: return;
      }
    }
    // Content without a pending message is skipped, for example when its channel was closed
    // between the method and the body.
    auto it = channels.find(f.channel);
    if (it == channels.end() || !it->second.pending) return;
    ChannelState& ch = it->second;
    if (f.frame_type == AMQP_FRAME_HEADER) {
      ch.pending->properties = FromWire(*static_cast<amqp_basic_properties_t*>(f.payload.properties.decoded));
      ch.remaining = f.payload.properties.body_size;
      ch.pending->body.reserve(ch.remaining);
    } else if (f.frame_type == AMQP_FRAME_BODY) {
      const amqp_bytes_t& part = f.payload.body_fragment;
      ch.pending->body.append(static_cast<const char*>(part.bytes), part.len);
      // Clamped at zero because the counter is unsigned. With 10 bytes remaining, a part of 4
      // leaves 6.
      ch.remaining = part.len >= ch.remaining ? 0 : ch.remaining - part.len;
    } else {
      return;
    }
    // Also reached right after the header: an empty message has a body size of 0 and no body
    // frame, so it is complete at once.
    if (ch.remaining > 0) return;
    Delivery d = std::move(*ch.pending);
    ch.pending.reset();
    if (ch.pending_is_return) return;
    // The consumer may have been cancelled while the content was arriving; then the delivery goes
    // to no stream.
    auto c = ch.consumers.find(d.consumer_tag);
    if (c != ch.consumers.end()) c->second->Push(std::move(d));
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Connects, logs in and starts the pump. The timeout covers connecting and handshake together. On
// an early return the unique_ptr frees the socket and the library state.
Result<std::shared_ptr<Connection>> Connection::Dial(const DialParams& params) {
  const auto deadline = std::chrono::steady_clock::now() + params.timeout;
  int port = 0;
  auto [end, ec] = std::from_chars(params.port.data(), params.port.data() + params.port.size(), port);
  // The whole text must be a number from 1 to 65535: "5672x" stops before the end and is refused,
  // as is empty text.
  if (ec != std::errc() || end != params.port.data() + params.port.size() || port <= 0 || port > 65535) {
    return Error::New(fmt::format("invalid port \"{}\"", params.port));
  }
  auto impl = std::make_unique<Impl>();
  impl->state = amqp_new_connection();
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!impl->state || impl->wake_fd < 0) return Error::New("out of resources");
  amqp_socket_t* socket = amqp_tcp_socket_new(impl->state);
  if (!socket) return Error::New("out of resources");

  timeval connect_tv = ToTimeval(std::chrono::duration_cast<std::chrono::microseconds>(params.timeout));
  if (int st = amqp_socket_open_noblock(socket, params.host.c_str(), port, &connect_tv); st != AMQP_STATUS_OK) {
    return Error::New(fmt::format("dial tcp {}: {}", HostPort(params.host, params.port), amqp_error_string2(st)));
  }
  // The handshake gets what connecting left over: with a timeout of 10 s and 3 s spent, 7 s
  // remain. If nothing is left, ToTimeval gives zero.
  timeval handshake_tv = ToTimeval(
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
  amqp_set_handshake_timeout(impl->state, &handshake_tv);
  timeval rpc_tv = ToTimeval(kRpcTimeout);
  amqp_set_rpc_timeout(impl->state, &rpc_tv);

  const std::string vhost = params.vhost.empty() ? "/" : params.vhost;
  // Ask for the broker's notifications this client handles: flow control (connection.blocked),
  // cancelled consumers, rejected publishes in confirm mode.
  const Table capabilities_wanted = {{"connection.blocked", true}, {"consumer_cancel_notify", true},
                                     {"basic.nack", true}, {"publisher_confirms", true}};
  // Points into capabilities_wanted, so both must live until the login below has returned.
  WireTable capabilities(capabilities_wanted);
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = capabilities.get();
  amqp_table_t properties{1, &property};
  amqp_rpc_reply_t r =
      amqp_login_with_properties(impl->state, vhost.c_str(), 0, kFrameMax, params.heartbeat_seconds, &properties,
                                 AMQP_SASL_METHOD_PLAIN, params.user.c_str(), params.password.c_str());
  // Failures are turned into errors here, not through ReplyError, because the connection is not in
  // use yet and is simply discarded.
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      return ExceptionError(m->reply_code, m->reply_text);
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      return Error::New(fmt::format("handshake with {} failed: {}", HostPort(params.host, params.port),
                                    amqp_error_string2(r.library_error)));
    }
    return Error::New(fmt::format("handshake with {} failed", HostPort(params.host, params.port)));
  }
  std::shared_ptr<Connection> conn(new Connection(std::move(impl)));
  // The thread gets a plain pointer. A shared_ptr would keep the connection alive from its own
  // pump, and the destructor that stops the pump would not run.
  conn->impl_->pump = std::thread([c = conn.get()] { c->Pump(); });
  return conn;
}

// Stops the pump in whichever wait it is in: Wake interrupts poll, and notify_all ends the wait on
// cv. The notification is explicit because MarkEnded returns early on a connection that has
// already ended. The join must finish before impl_ is freed.
Connection::~Connection() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    impl_->MarkEnded(Error::New("connection released"));
    impl_->cv.notify_all();
  }
  impl_->Wake();
  if (impl_->pump.joinable()) impl_->pump.join();
}

void Connection::Pump() {
  const int fd = amqp_get_sockfd(impl_->state);
  for (;;) {
    // Waits without the lock, so that other threads can use the connection meanwhile.
    pollfd fds[2] = {{fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    ::poll(fds, 2, kPumpIntervalMs);
    // Reading resets the eventfd's counter; otherwise the next poll would return at once, over and
    // over.
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      (void)!::read(impl_->wake_fd, &n, sizeof n);
    }
    std::unique_lock lock(impl_->mu);
    if (impl_->stop) return;
    if (impl_->ended) {
      // A shut-down socket stays readable, so polling it further would spin. The pump sleeps here
      // until the destructor sets stop.
      impl_->cv.wait(lock, [&] { return impl_->stop; });
      return;
    }
    // Runs after a poll timeout as well, which is what keeps heartbeats going on a silent
    // connection.
    impl_->Drain();
  }
}

// Blocks until the connection ends. The result is nullopt after our own Close, otherwise the
// cause.
std::optional<Error> Connection::WaitClosed() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->ended; });
  return impl_->reason;
}

// A second call, or one after a failure, does nothing and reports success. The lock is held while
// the broker's answer is awaited.
Status Connection::Close() {
  std::unique_lock lock(impl_->mu);
  if (impl_->ended) return OkStatus();
  amqp_rpc_reply_t r = amqp_connection_close(impl_->state, AMQP_REPLY_SUCCESS);
  std::optional<Error> err;
  if (r.reply_type != AMQP_RESPONSE_NORMAL) err = impl_->ReplyError(0, r);
  // The connection is gone either way, and it was our decision to end it; waiters read the
  // reason under this lock, after it has been cleared.
  impl_->MarkEnded(std::nullopt);
  impl_->reason.reset();
  return err ? Status(*err) : OkStatus();
}

bool Connection::IsClosed() {
  std::lock_guard lock(impl_->mu);
  return impl_->ended;
}

std::string Connection::LocalAddr() {
  std::lock_guard lock(impl_->mu);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = amqp_get_sockfd(impl_->state);
  // Empty text means there is no usable socket to ask.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

void Connection::NotifyBlocked(BlockedFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->blocked_fns.push_back(std::move(fn));
}

// Ends the connection without the AMQP close exchange, so it does not wait for the broker. On an
// ended connection the given reason is ignored.
void Connection::Abort(Error reason) {
  std::lock_guard lock(impl_->mu);
  impl_->MarkEnded(std::move(reason));
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  std::unique_lock lock(impl_->mu);
  if (impl_->ended) return impl_->EndedError();
  const int max = amqp_get_channel_max(impl_->state);
  uint16_t id = 1;
  // Finds the lowest free number: with 1 and 2 taken it stops at 3. The negotiated maximum is the
  // last number tried, and 0 means none was set.
  while (impl_->channels.count(id) || impl_->held.count(id)) {
    if (max > 0 && id >= max) return Error::New("no free channel");
    ++id;
  }
  amqp_channel_open(impl_->state, id);
  if (auto err = impl_->ReplyError(id, amqp_get_rpc_reply(impl_->state))) return *err;
  // Indexing creates the default state, and that entry is what marks the channel open. It is added
  // after the broker agreed, so a failed open leaves nothing behind.
  impl_->channels[id];
  impl_->held.insert(id);
  lock.unlock();
  impl_->Wake();
  return std::make_shared<Channel>(shared_from_this(), id);
}

// ---- Channel --------------------------------------------------------------------------

namespace {

// Runs an RPC on channel `id` under the connection's lock and turns its reply into a status.
template <class Impl, class F>
Status RunRpc(Impl& impl, uint16_t id, F&& call) {
  std::unique_lock lock(impl.mu);
  if (impl.ended) return impl.EndedError();
  if (!impl.channels.count(id)) return Error::New("channel closed");
  call(impl.state);
  // The library remembers the outcome of its latest RPC, so the call and this query must stay
  // under one lock.
  std::optional<Error> err = impl.ReplyError(id, amqp_get_rpc_reply(impl.state));
  lock.unlock();
  // Frames for other channels may have been read while waiting for the reply; the pump has to
  // dispatch them.
  impl.Wake();
  return err ? Status(*err) : OkStatus();
}

// Sends a method without a reply on channel `id` under the connection's lock; a failed send
// ends the connection.
template <class Impl, class F>
Status RunSend(Impl& impl, uint16_t id, F&& send) {
  // Success means the method was sent. If the broker objects, it closes the channel later, and
  // that arrives through Dispatch.
  std::lock_guard lock(impl.mu);
  if (impl.ended) return impl.EndedError();
  if (!impl.channels.count(id)) return Error::New("channel closed");
  if (int st = send(impl.state); st != AMQP_STATUS_OK) {
    Error e = StatusError(st);
    impl.MarkEnded(e);
    return e;
  }
  return OkStatus();
}

}  // namespace

Channel::~Channel() {
  (void)Close();
  // Close takes the lock itself, so it runs before this. The number is given back last, when the
  // channel has ended.
  std::lock_guard lock(conn_->impl_->mu);
  conn_->impl_->held.erase(id_);
}

Status Channel::ExchangeDeclare(const std::string& name, const std::string& kind, bool durable, bool auto_delete,
                                bool internal, bool /*no_wait: rabbitmq-c always waits*/, const Table& args) {
  // Built outside the lambda, so the entries stay alive for the whole RPC.
  WireTable wargs(args);
  return RunRpc(*conn_->impl_, id_, [&](amqp_connection_state_t s) {
    amqp_exchange_declare(s, id_, Bytes(name), Bytes(kind), 0, durable, auto_delete, internal, wargs.get());
  });
}

Result<std::string> Channel::QueueDeclare(const std::string& name, bool durable, bool auto_delete, bool exclusive,
                                          bool /*no_wait*/, const Table& args) {
  WireTable wargs(args);
  std::string declared;
  Status st = RunRpc(*conn_->impl_, id_, [&](amqp_connection_state_t s) {
    auto* ok = amqp_queue_declare(s, id_, Bytes(name), 0, durable, exclusive, auto_delete, wargs.get());
    // Copied inside the lock, while the reply's memory is still valid. The name matters when the
    // caller passed an empty one and the broker generated it.
    if (ok) declared = Text(ok->queue);
  });
  if (!st.ok()) return st.error();
  return declared;
}

Status Channel::QueueBind(const std::string& queue, const std::string& key, const std::string& exchange,
                          bool /*no_wait*/, const Table& args) {
  WireTable wargs(args);
  return RunRpc(*conn_->impl_, id_, [&](amqp_connection_state_t s) {
    // The library takes the exchange before the key, the reverse of this method's parameters.
    amqp_queue_bind(s, id_, Bytes(queue), Bytes(exchange), Bytes(key), wargs.get());
  });
}

Status Channel::ExchangeDelete(const std::string& name) {
  return RunRpc(*conn_->impl_, id_, [&](amqp_connection_state_t s) { amqp_exchange_delete(s, id_, Bytes(name), 0); });
}

Status Channel::QueueDelete(const std::string& name) {
  // The two zeros turn off the if-unused and if-empty conditions, so a queue is deleted along with
  // its consumers and messages.
  return RunRpc(*conn_->impl_, id_, [&](amqp_connection_state_t s) { amqp_queue_delete(s, id_, Bytes(name), 0, 0); });
}

Status Channel::Qos(int prefetch_count, int prefetch_size, bool global) {
  return RunRpc(*conn_->impl_, id_, [&](amqp_connection_state_t s) {
    // The library wants the size before the count, the reverse of this method. The count is a
    // 16-bit field on the wire, so it must lie within 0 to 65535; 0 means no limit.
    amqp_basic_qos(s, id_, static_cast<uint32_t>(prefetch_size), static_cast<uint16_t>(prefetch_count), global);
  });
}

Status Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                        const Message& msg) {
  BatchResult r = PublishBatch(exchange, key, mandatory, immediate, {msg});
  return r.error ? Status(*r.error) : OkStatus();
}

// Publishes msgs from index from on and stops at the first failure. With 5 messages, from 2 and a
// failure at index 4, published is 2. A from at or past the end publishes nothing and succeeds.
Channel::BatchResult Channel::PublishBatch(const std::string& exchange, const std::string& key, bool mandatory,
                                           bool immediate, const std::vector<Message>& msgs, size_t from) {
  auto& impl = *conn_->impl_;
  BatchResult result;
  // Held for the whole batch, so its publish numbers run without gaps from first_seq, as
  // WaitConfirms expects.
  std::lock_guard lock(impl.mu);
  // Reading first sends a due heartbeat and notices a dead or silent broker, so the publishes
  // below cannot block on it.
  impl.Drain();
  if (impl.ended) {
    result.error = impl.EndedError();
    return result;
  }
  auto it = impl.channels.find(id_);
  if (it == impl.channels.end()) {
    result.error = Error::New("channel closed");
    return result;
  }
  auto& ch = it->second;
  result.first_seq = ch.confirm ? ch.next_seq : 0;
  for (size_t i = from; i < msgs.size(); ++i) {
    WireProperties props(msgs[i].properties);
    int st = amqp_basic_publish(impl.state, id_, Bytes(exchange), Bytes(key), mandatory, immediate, props.get(),
                                Bytes(msgs[i].body));
    if (st != AMQP_STATUS_OK) {
      result.error = StatusError(st);
      // This clears the channel map and leaves ch dangling, hence the immediate return.
      impl.MarkEnded(*result.error);
      return result;
    }
    // Counted after a successful send, to stay in step with the broker's own numbering.
    if (ch.confirm) ch.unconfirmed.insert(ch.next_seq++);
    ++result.published;
  }
  return result;
}

Status Channel::ConfirmSelect() {
  auto& impl = *conn_->impl_;
  Status st = RunRpc(impl, id_, [&](amqp_connection_state_t s) { amqp_confirm_select(s, id_); });
  if (st.ok()) {
    std::lock_guard lock(impl.mu);
    // The lock was released after the RPC, so the channel may have gone in between and is looked
    // up again.
    if (auto it = impl.channels.find(id_); it != impl.channels.end()) it->second.confirm = true;
  }
  return st;
}

// Waits for count publishes starting at first_seq and returns how many were confirmed in unbroken
// order, with an error if it stopped early. With first_seq 5 and count 3, acknowledgements for 5
// and 7 give a count of 1 until 6 arrives.
std::pair<size_t, std::optional<Error>> Channel::WaitConfirms(const platform::Context& ctx, uint64_t first_seq,
                                                              size_t count) {
  auto& impl = *conn_->impl_;
  auto wake = ctx.OnCancel([&impl] {
    std::lock_guard lock(impl.mu);
    impl.cv.notify_all();
  });
  std::unique_lock lock(impl.mu);
  size_t confirmed = 0;
  std::optional<Error> error;
  // The predicate itself advances confirmed and sets error. It runs under the lock, and progress
  // carries over from one wake-up to the next.
  impl.cv.wait(lock, [&] {
    auto it = impl.channels.find(id_);
    if (impl.ended || it == impl.channels.end()) {
      error = impl.ended ? impl.EndedError() : Error::New("channel closed");
      return true;
    }
    const auto& ch = it->second;
    // Confirmed from the first on: acknowledged, and not rejected.
    while (confirmed < count) {
      const uint64_t seq = first_seq + confirmed;
      // A number in neither set counts as acknowledged, so callers must pass numbers that
      // PublishBatch has really handed out.
      if (ch.unconfirmed.count(seq)) break;
      if (ch.rejected.count(seq)) {
        error = Error::New("the broker rejected a message");
        return true;
      }
      ++confirmed;
    }
    if (confirmed == count) return true;
    // Checked after the counting, so confirmations that have already arrived are still credited on
    // cancellation.
    if (ctx.Done()) {
      error = ctx.Err();
      return true;
    }
    return false;
  });
  // Forget what this wait has seen.
  if (auto it = impl.channels.find(id_); it != impl.channels.end()) {
    auto& rejected = it->second.rejected;
    // Covers first_seq up to but not including first_seq + count; rejections of other batches stay
    // for their own waits.
    rejected.erase(rejected.lower_bound(first_seq), rejected.lower_bound(first_seq + count));
  }
  return {confirmed, error};
}

Result<std::shared_ptr<DeliveryStream>> Channel::Consume(const std::string& queue, const std::string& consumer,
                                                         bool auto_ack, bool exclusive, bool no_local,
                                                         bool /*no_wait*/, const Table& args) {
  auto& impl = *conn_->impl_;
  WireTable wargs(args);
  // RunRpc is not used because the lock must be held until the stream is registered. Otherwise the
  // pump could dispatch a first delivery before its consumer is known, and it would be dropped.
  std::unique_lock lock(impl.mu);
  if (impl.ended) return impl.EndedError();
  if (!impl.channels.count(id_)) return Error::New("channel closed");
  auto* ok = amqp_basic_consume(impl.state, id_, Bytes(queue), Bytes(consumer), no_local, auto_ack, exclusive,
                                wargs.get());
  // The broker's tag is used as the key, since deliveries carry that one even when the caller left
  // the name empty.
  std::string tag = ok ? Text(ok->consumer_tag) : "";
  if (auto err = impl.ReplyError(id_, amqp_get_rpc_reply(impl.state))) return *err;
  auto stream = std::make_shared<DeliveryStream>();
  impl.channels[id_].consumers[tag] = stream;
  lock.unlock();
  // Deliveries may have arrived together with the reply and be waiting in the library's queue.
  impl.Wake();
  return stream;
}

Status Channel::Cancel(const std::string& consumer, bool /*no_wait*/) {
  auto& impl = *conn_->impl_;
  Status st = RunRpc(impl, id_, [&](amqp_connection_state_t s) { amqp_basic_cancel(s, id_, Bytes(consumer)); });
  // The stream is ended even if the RPC failed, so a reader does not wait forever. Deliveries
  // already queued can still be read.
  std::lock_guard lock(impl.mu);
  if (auto it = impl.channels.find(id_); it != impl.channels.end()) {
    if (auto c = it->second.consumers.find(consumer); c != it->second.consumers.end()) {
      c->second->End();
      it->second.consumers.erase(c);
    }
  }
  return st;
}

// With multiple, the broker also takes earlier unacknowledged deliveries of this channel as
// acknowledged.
Status Channel::Ack(uint64_t delivery_tag, bool multiple) {
  return RunSend(*conn_->impl_, id_, [&](amqp_connection_state_t s) { return amqp_basic_ack(s, id_, delivery_tag, multiple); });
}

// Without requeue the broker discards the message, or dead-letters it if the queue is set up for
// that.
Status Channel::Reject(uint64_t delivery_tag, bool requeue) {
  return RunSend(*conn_->impl_, id_,
                 [&](amqp_connection_state_t s) { return amqp_basic_reject(s, id_, delivery_tag, requeue); });
}

Status Channel::Close() {
  auto& impl = *conn_->impl_;
  std::unique_lock lock(impl.mu);
  // A channel or connection that has already ended counts as closed, which lets the destructor
  // call this after an explicit Close.
  if (impl.ended || !impl.channels.count(id_)) return OkStatus();
  amqp_channel_close(impl.state, id_, AMQP_REPLY_SUCCESS);
  std::optional<Error> err = impl.ReplyError(id_, amqp_get_rpc_reply(impl.state));
  // Ends the consumer streams on the normal path; if ReplyError has already removed the channel,
  // it does nothing.
  impl.ChannelEnded(id_);
  return err ? Status(*err) : OkStatus();
}

}  // namespace tools::rabbitmq::amqp
