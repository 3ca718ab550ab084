/*
 * Matches a request's method and path against a tree of path segments and runs the chain of
 * handlers found there on an Exchange. Registration copies the middleware added so far in front of
 * the route's handlers, so middleware has to be added before the routes it should cover. A request
 * without a route still gets a chain, built on the spot from the current middleware plus a
 * redirect or a 404. The Exchange only borrows its chain and steps through it by index, while its
 * response helpers throw when a write fails.
 */
#include <algorithm>
#include <cctype>

#include "platform/core/percent.h"
#include "platform/http/http.h"

namespace platform::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result views into path, which must outlive it. "/a/b" gives "a", "b"; "/a/" gives "a" and an
// empty segment, which keeps the two forms apart in the tree; "/" and "" both give one empty
// segment.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  // Equality is allowed so that a trailing slash, which leaves i at the end, still yields its
  // empty segment.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  // The first match wins when a name was added more than once. A missing field and an empty one
  // both come back empty; Has tells them apart.
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Removes every field of that name in any letter case, so exactly one is left, now at the end.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// ---- Exchange ----

Exchange::Exchange(Request& request, ResponseWriter& writer, Context ctx)
    : request_(request), writer_(&writer), ctx_(std::move(ctx)) {}

std::string Exchange::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string() : it->second;
}

// Points at the stored value rather than a copy; null when the key is absent.
const std::any* Exchange::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Exchange::Next() {
  if (chain_ == nullptr) return;
  // Steps past the handler that is calling. With three handlers, the first calling Next moves the
  // index to 1; the loop runs the second and third and leaves it at 3, so the Next that Serve
  // issues afterwards finds nothing to run.
  ++index_;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    ++index_;
  }
}

void Exchange::AbortWithStatus(int status) {
  Abort();
  StatusOnly(status);
}

void Exchange::Render(int status, std::string_view content_type, std::string_view body) {
  writer_->WriteHeader(status);
  writer_->Header().Set("Content-Type", std::string(content_type));
  if (body.empty()) {
    // Without a body there is no Write to send the header along with. A failure is thrown, so the
    // handler does not carry on with a broken response.
    if (auto st = writer_->WriteHeaderNow(); !st.ok()) throw WriteFailure(st.error().Text());
    return;
  }
  if (auto r = writer_->Write(body); !r.ok()) throw WriteFailure(r.error().Text());
}

void Exchange::JSON(int status, std::string_view json_body) {
  Render(status, "application/json; charset=utf-8", json_body);
}

void Exchange::JSONOwned(int status, std::string json_body) {
  // Render already deals with an empty body, so that case goes there; otherwise the string is
  // moved into the writer.
  if (json_body.empty()) return JSON(status, {});
  writer_->WriteHeader(status);
  writer_->Header().Set("Content-Type", "application/json; charset=utf-8");
  if (auto r = writer_->WriteOwned(std::move(json_body)); !r.ok()) throw WriteFailure(r.error().Text());
}

void Exchange::String(int status, std::string_view text) { Render(status, "text/plain; charset=utf-8", text); }

void Exchange::StatusOnly(int status) {
  writer_->WriteHeader(status);
  if (auto st = writer_->WriteHeaderNow(); !st.ok()) throw WriteFailure(st.error().Text());
}

// ---- Router ----

struct Router::Node {
  // The transparent comparison lets Lookup search with a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // static segments
  std::unique_ptr<Node> param;                                         // ":name"
  std::string param_name;
  std::string catch_all_name;  // "*name" at this position
  // The pointers are borrowed: chains_ owns the handler lists.
  std::map<std::string, const std::vector<HandlerFunc>*, std::less<>> catch_all;  // method → chain
  std::string catch_all_pattern;
  std::map<std::string, const std::vector<HandlerFunc>*, std::less<>> handlers;  // method → chain
  std::string pattern;
};

struct Router::Match {
  const std::vector<HandlerFunc>* chain = nullptr;
  std::string pattern;
  std::map<std::string, std::string> params;
  bool path_exists = false;  // some method is registered for this path
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> handlers,
                    Lane lane, Body body) {
  auto chain = std::make_unique<std::vector<HandlerFunc>>(middleware_);
  for (auto& h : handlers) chain->push_back(std::move(h));
  // The address stays good while chains_ grows, since only the owning pointers move. It also
  // serves as the route's identity in chain_lanes_ and bodyless_.
  const std::vector<HandlerFunc>* stored = chain.get();
  chains_.push_back(std::move(chain));
  // Only exceptions are recorded; InfoOf assumes kWorker for a chain that is not listed.
  if (lane != Lane::kWorker) chain_lanes_.push_back({stored, lane});
  if (body == Body::kIgnore || method == "GET" || method == "HEAD") bodyless_.push_back(stored);

  Node* node = root_.get();
  auto segs = Segments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    // A catch-all ends the pattern, so its chain is stored on the node reached so far, not on a
    // child.
    if (!seg.empty() && seg[0] == '*') {
      node->catch_all_name = std::string(seg.substr(1));
      node->catch_all[std::string(method)] = stored;
      node->catch_all_pattern = std::string(pattern);
      return;
    }
    if (!seg.empty() && seg[0] == ':') {
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = std::string(seg.substr(1));
      node = node->param.get();
      continue;
    }
    auto& child = node->children[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->handlers[std::string(method)] = stored;
  node->pattern = std::string(pattern);
}

bool Router::Lookup(std::string_view method, std::string_view path, Match& m) const {
  auto segs = Segments(path);
  // Depth-first: static segments before parameters before catch-all.
  std::function<bool(const Node*, size_t)> walk = [&](const Node* node, size_t i) -> bool {
    if (i == segs.size()) {
      if (!node->handlers.empty()) m.path_exists = true;
      auto it = node->handlers.find(method);
      if (it != node->handlers.end()) {
        m.chain = it->second;
        m.pattern = node->pattern;
        return true;
      }
      return false;
    }
    std::string_view seg = segs[i];
    // A static match that fails further down is not final. With "/a/b" and "/:x/c", the path
    // "/a/c" enters "a", finds no "c", comes back and matches with x = "a".
    if (auto c = node->children.find(seg); c != node->children.end()) {
      if (walk(c->second.get(), i + 1)) return true;
    }
    // A parameter never takes an empty segment, so "/users/" does not match "/users/:id".
    if (node->param && !seg.empty()) {
      m.params[node->param_name] = std::string(seg);
      if (walk(node->param.get(), i + 1)) return true;
      // Drops the capture of a branch that failed, so it does not show up in the final match.
      m.params.erase(node->param_name);
    }
    if (!node->catch_all.empty()) {
      m.path_exists = true;
      auto it = node->catch_all.find(method);
      if (it != node->catch_all.end()) {
        std::string rest = "/";
        for (size_t k = i; k < segs.size(); ++k) {
          rest += segs[k];
          if (k + 1 < segs.size()) rest += '/';
        }
        m.params[node->catch_all_name] = rest;
        m.chain = it->second;
        m.pattern = node->catch_all_pattern;
        return true;
      }
    }
    return false;
  };
  return walk(root_.get(), 0);
}

Router::RouteInfo Router::InfoOf(std::string_view method, std::string_view path) const {
  Match m;
  if (!Lookup(method, path, m)) return {};
  RouteInfo info{Lane::kWorker, std::find(bodyless_.begin(), bodyless_.end(), m.chain) == bodyless_.end()};
  for (const auto& [chain, lane] : chain_lanes_) {
    if (chain == m.chain) info.lane = lane;
  }
  return info;
}

void Router::ServeWith(Exchange& ex, const HandlerFunc& handler) const {
  std::vector<HandlerFunc> chain = middleware_;
  chain.push_back(handler);
  // The chain is a local vector, so the pointer has to be cleared again before returning.
  ex.chain_ = &chain;
  ex.index_ = 0;
  // Next increments before it runs anything, so the first entry is called directly.
  chain[0](ex);
  ex.Next();
  ex.chain_ = nullptr;
}

namespace {

// The longest Location a redirect is answered with; a longer target answers 400.
constexpr size_t kMaxRedirectBytes = 16 * 1024;

}  // namespace

void Router::Serve(Exchange& ex) const {
  Match m;
  const std::string& path = ex.request().path;
  // Declared out here because ex.chain_ points at it until the handlers have finished.
  std::vector<HandlerFunc> unmatched;  // the chain of a request that matches no route
  if (Lookup(ex.request().method, path, m)) {
    ex.full_path_ = m.pattern;
    ex.params_ = std::move(m.params);
    ex.chain_ = m.chain;
  } else {
    // A trailing-slash variant that exists is a redirect; anything else a 404.
    std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    Match alt;
    // "/" is left out, as its variant would be "//". The match in alt only proves that the route
    // exists; its parameters are not used.
    bool redirect = path != "/" && Lookup(ex.request().method, other, alt);
    unmatched = middleware_;
    if (redirect) {
      unmatched.push_back([other](Exchange& e) {
        // 307 makes the client repeat the same method and body, which 301 does not guarantee.
        int code = e.request().method == "GET" ? 301 : 307;
        // The path was decoded for routing: encoded again; the query is still as received
        // (its escapes kept).
        // (No CR, LF, quote or angle bracket reaches the header or the HTML attribute.)
        std::string location = PercentEncode(other, "/!$()*+,;=:@");
        // "%" is kept here but not in the path: the query still carries its escapes, and encoding
        // "%20" again would turn it into "%2520".
        if (!e.request().raw_query.empty()) location += "?" + PercentEncode(e.request().raw_query, "/!$()*+,;=:@%&?");
        // Checked before Location is set, so the 400 goes out without it. Exactly 16384 bytes
        // still redirects.
        if (location.size() > kMaxRedirectBytes) return e.String(400, "400 bad request");
        e.writer().Header().Set("Location", location);
        e.Render(code, "text/html; charset=utf-8",
                 code == 301 ? "<a href=\"" + location + "\">Moved Permanently</a>.\n\n" : "");
      });
    } else {
      unmatched.push_back([](Exchange& e) { e.String(404, "404 page not found"); });
    }
    ex.chain_ = &unmatched;
  }
  ex.index_ = 0;
  if (!ex.chain_->empty()) {
    (*ex.chain_)[0](ex);
    ex.Next();
  }
  ex.chain_ = nullptr;
}

}  // namespace platform::http
