/*
 * Turns request bytes into a Request and a response into bytes. ParseRequest walks the whole
 * inbound path for input held in memory: ConfigureParser sets the limits, Feed advances the parser
 * and pauses once after the header, FramedByTheBook judges that header, and ToRequest takes the
 * finished message apart. Parser failures travel as a Beast error code, which FromBeast turns into
 * an error text and RejectionStatus into an HTTP status.
 */
#include "platform/http/wire.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace platform::http {
namespace detail {
namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

// A '%' not followed by two hex digits is copied as it stands, so decoding cannot fail: "%41%4"
// gives "A%4". A '+' stays a plus.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = FromHex(s[i + 1]);
      int lo = FromHex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Error FromBeast(const beast::error_code& ec) { return Error::New(ec.message()); }

void ConfigureParser(Parser& parser, const ServerOptions& opt) {
  // The parser takes a 32-bit limit; without the clamp, a setting of 2^32 would wrap to 0.
  parser.header_limit(static_cast<uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
  parser.body_limit(opt.max_body_bytes);
  parser.eager(false);
}

bool SendableField(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) return false;
  if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return false;
  // The length is spelled out because a view made from the bare literal would end at the NUL and
  // leave that byte unchecked.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool FramedByTheBook(const bhttp::request<bhttp::string_body>& msg) {
  size_t codings = 0;
  size_t lengths = 0;
  size_t hosts = 0;
  bool chunked_only = true;
  for (const auto& f : msg) {
    switch (f.name()) {
      case bhttp::field::transfer_encoding: {
        ++codings;
        std::string_view v(f.value().data(), f.value().size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!beast::iequals(beast::string_view(v.data(), v.size()), "chunked")) chunked_only = false;
        break;
      }
      case bhttp::field::content_length:
        ++lengths;
        break;
      case bhttp::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  // Fields are counted, not list items: a single "gzip, chunked" fails the comparison with
  // "chunked", and two "chunked" fields fail the count.
  if (codings > 1 || (codings == 1 && (!chunked_only || lengths > 0))) return false;
  return msg.version() >= 11 ? hosts == 1 : hosts <= 1;
}

Parse Feed(Parser& parser, beast::flat_buffer& buffer, bool& header_seen, beast::error_code& ec) {
  ec = {};
  try {
    while (!parser.is_done()) {
      if (buffer.size() == 0) return Parse::kMore;
      const size_t n = parser.put(buffer.data(), ec);
      buffer.consume(n);
      // Running out of input is no failure: the bytes not taken stay in the buffer, and the caller
      // appends to it and calls again.
      if (ec == bhttp::error::need_more) {
        ec = {};
        return Parse::kMore;
      }
      if (ec) return Parse::kFailed;
      // Tested before the loop looks at is_done again, so a request without a body still reports
      // kHeader first and kDone on the next call.
      if (!header_seen && parser.is_header_done()) {
        header_seen = true;
        return Parse::kHeader;
      }
      if (n == 0) return Parse::kMore;
    }
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return Parse::kFailed;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
    return Parse::kFailed;
  }
  return Parse::kDone;
}

bhttp::status RejectionStatus(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

// The query is cut off before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
// gives "/a?b". Without a '?', find returns npos and substr keeps the whole target.
std::string PathOf(std::string_view target) { return PercentDecode(target.substr(0, target.find('?'))); }

Request ToRequest(bhttp::request<bhttp::string_body>& msg) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view target = r.target;
  auto q = target.find('?');
  r.path = PathOf(target);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  for (const auto& f : msg) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  // Moved, not copied: the message's body must not be read after this.
  r.body = std::move(msg.body());
  r.version = static_cast<int>(msg.version());
  return r;
}

std::string Serialize(bhttp::response<bhttp::string_body>& res) {
  std::string out;
  out.reserve(256 + res.body().size());
  bhttp::response_serializer<bhttp::string_body> sr(res);
  beast::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Tells the serializer how much was taken; without it, next would offer the same bytes again
      // and the loop would not end.
      sr.consume(n);
    });
  }
  return out;
}

}  // namespace detail

Result<Request> ParseRequest(std::string_view raw, const ServerOptions& options) {
  using namespace detail;
  Parser parser;
  ConfigureParser(parser, options);
  beast::flat_buffer buffer;
  net::buffer_copy(buffer.prepare(raw.size()), net::buffer(raw.data(), raw.size()));
  buffer.commit(raw.size());
  bool header_seen = false;
  beast::error_code ec;
  for (;;) {
    Parse step = Feed(parser, buffer, header_seen, ec);
    if (step == Parse::kFailed) return FromBeast(ec);
    if (step == Parse::kHeader) {
      if (!FramedByTheBook(parser.get())) return Error::New("bad request framing");
      // The header has passed, so the parser may now run on into the body within one put.
      parser.eager(true);
      continue;
    }
    // Bytes after the first complete message stay in the local buffer and are dropped with it.
    if (step == Parse::kDone) break;
    // The end of the input: a message cut short (the parser wants some bytes before it is told).
    if (parser.got_some()) {
      parser.put_eof(ec);
    } else {
      ec = beast::http::error::partial_message;
    }
    if (ec || !parser.is_done()) return Error::New(ec ? ec.message() : "partial message");
    break;
  }
  return ToRequest(parser.get());
}

}  // namespace platform::http
