// HTTP/1.1 on the wire, for the server's own files: Beast's types bound to one io_context, a
// request's parsing and framing rules, and a response's fields and bytes. Only the server's
// sources include it (it brings in Boost.Beast/Asio).
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
// Streams and sockets bound to a concrete io_context executor: the type-erased default costs
// an allocation and a virtual call per operation.
using IoExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, IoExecutor>;
using Stream = beast::basic_stream<tcp, IoExecutor, beast::unlimited_rate_policy>;
using Parser = bhttp::request_parser<bhttp::string_body>;

// Beast 1.74 stores a header field's name and value sizes in 16 bits and throws
// std::length_error beyond; a field that long is refused with 431 before it is stored.
constexpr size_t kMaxFieldBytes = 65535;

std::string PercentDecode(std::string_view s);
Error FromBeast(const beast::error_code& ec);

// A parser for one request, with the server's limits. It stops after the header, so that the
// header can be judged (and the body refused or left unread) before any of the body is taken.
void ConfigureParser(Parser& parser, const ServerOptions& opt);

// Whether a response header field can go on the wire as it is: a token for a name, a value
// without CR, LF or NUL (no header splitting), each within what the field store holds.
bool SendableField(std::string_view name, std::string_view value);

// Copies the handler's header fields into `res`, leaving out the transfer coding and length
// (the transport's business) and any field that cannot be sent safely.
template <class Message>
void CopyFields(const Headers& from, Message& res) {
  for (const auto& [k, v] : from.All()) {
    if (beast::iequals(k, "Transfer-Encoding") || beast::iequals(k, "Content-Length")) continue;
    if (!SendableField(k, v)) continue;
    res.insert(k, v);
  }
}

// Whether a parsed header follows the framing rules of HTTP/1.1: the only transfer coding
// taken is a lone "chunked" (anything else would leave the body's end to guesswork: request
// smuggling), never beside a Content-Length; an HTTP/1.1 request names exactly one Host. A
// header that does not is refused with 400.
bool FramedByTheBook(const bhttp::request<bhttp::string_body>& msg);

// Feeds what `buffer` holds to `parser` until the message is done, more bytes are needed, the
// parser fails, or the header has just been completed (once: `header_seen` records it).
// Consumes what the parser took. Never throws: an oversized field comes back as header_limit.
enum class Parse { kMore, kHeader, kDone, kFailed };
Parse Feed(Parser& parser, beast::flat_buffer& buffer, bool& header_seen, beast::error_code& ec);

// The status a request the parser rejected is answered with before the connection closes.
bhttp::status RejectionStatus(const beast::error_code& ec);

// The percent-decoded path of a request target, without its query.
std::string PathOf(std::string_view target);

// The request a parsed message stands for.
Request ToRequest(bhttp::request<bhttp::string_body>& msg);

// The bytes of `res` on the wire.
std::string Serialize(bhttp::response<bhttp::string_body>& res);

}  // namespace platform::http::detail
