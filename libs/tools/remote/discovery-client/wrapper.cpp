/*
 * Runs a caller's request against a module address found through discovery, and refreshes that
 * address when the request fails. Do gets the address from getURL, which goes to restoreURL when
 * none is cached; after a retryable failure Do calls restoreURL itself. `url_mu_` guards the
 * address together with the `lookups_` counter, and the count a caller read with its address tells
 * restoreURL whether that address is already out of date.
 */
#include "libs/tools/remote/discovery-client/wrapper.h"

#include <mutex>

#include "libs/tools/logging/system-logger/system_logger.h"
#include "libs/tools/server-errors/server_errors.h"

namespace tools::discovery_client {

using platform::Error;
using namespace std::chrono_literals;

DiscoveryOption DiscoveryWithSystemLogger() {
  return [](DiscoveryParams& p) { p.logger = tools::system_logger::AsLogger(); };
}

DiscoveryWrapper::DiscoveryWrapper(Interface& client, std::string service_name,
                                   const std::vector<DiscoveryOption>& options)
    : client_(client), service_name_(std::move(service_name)) {
  // Options run first, so the defaults below fill only what they left unset.
  for (const auto& o : options) o(params_);
  params_.logger = tools::logging::OrStandardError(params_.logger);
  if (!params_.backoff) {
    params_.backoff = [](const DiscoveryParams& p) { return NewBackoff(5s, {BackoffWithLogger(p.logger)}); };
  }
}

platform::Status DiscoveryWrapper::Do(const platform::Context& ctx, const CallbackFunc& fn) {
  constexpr int kAttempts = 3;
  Error last;
  for (int i = 0; i < kAttempts; ++i) {
    uint64_t seen = 0;
    auto base = getURL(ctx, seen);
    // A failed look-up ends Do at once, without using up the other attempts, because restoreURL
    // has already retried on its own.
    if (!base) return platform::Wrap(base.error(), "tools discovery_client DiscoveryWrapper Do getURL failed");
    auto [retry, err] = fn(ctx, *base);
    last = err;
    if (err) {
      params_.logger->ErrorlnWithCtx(ctx, "tools discovery_client DiscoveryWrapper Do failed [" + std::to_string(i) + "/" +
                                    std::to_string(kAttempts) + "]: " + err.Text());
      if (!retry) break;
      if (auto st = restoreURL(ctx, seen); !st.ok()) {
        return platform::Wrap(st.error(), "tools discovery_client DiscoveryWrapper Do restoreURL failed");
      }
      continue;
    }
    // Retry without an error repeats the request on the cached address, with no new look-up.
    if (!retry) return platform::OkStatus();
  }
  // `last` holds only the latest attempt's error: a failure followed by two retries without an
  // error ends here as success.
  if (!last) return platform::OkStatus();
  return platform::Wrap(last, "tools discovery_client DiscoveryWrapper Do failed: attempts ended");
}

platform::Result<std::string> DiscoveryWrapper::getURL(const platform::Context& ctx, uint64_t& seen) {
  {
    std::shared_lock lock(url_mu_);
    // Read under the same lock as the address, so that the count and the address belong together.
    seen = lookups_;
    if (!cached_base_url_.empty()) return cached_base_url_;
  }
  if (auto st = restoreURL(ctx, seen); !st.ok()) {
    return platform::Wrap(st.error(), "tools discovery_client DiscoveryWrapper getURL restoreURL failed");
  }
  // The first lock had to be released before restoreURL, which takes the same mutex exclusively.
  // Both values are therefore read afresh.
  std::shared_lock lock(url_mu_);
  seen = lookups_;
  return cached_base_url_;
}

platform::Status DiscoveryWrapper::restoreURL(const platform::Context& call_ctx, uint64_t seen) {
  // The lookup runs under the lock, so callers that need it meanwhile wait for it; one that
  // finds a lookup finished since it read the address takes that lookup's answer.
  std::unique_lock lock(url_mu_);
  // Two callers that both saw count 4 queue here. The first look-up raises it to 5, so the second
  // finds 5 != 4 and returns to use the new address.
  if (lookups_ != seen) return platform::OkStatus();
  platform::Context ctx = call_ctx;
  platform::CancelFunc cancel;
  if (params_.Timeout.count() > 0) {
    auto [c, f] = platform::WithTimeout(call_ctx, std::chrono::duration_cast<platform::Clock::duration>(params_.Timeout));
    ctx = c;
    cancel = f;
  }
  platform::Status result;
  auto backoff = params_.backoff(params_);
  for (;;) {
    auto found = client_.Discovery(ctx, service_name_);
    if (found) {
      // Only a successful look-up changes the address and the count. After a failed one, the next
      // waiting caller still sees its own count and looks up for itself.
      cached_base_url_ = found->back_url;
      ++lookups_;
      break;
    }
    params_.logger->WarninglnWithCtx(ctx, "tools discovery_client restoreURL Discovery failed: " + found.error().Text());
    if (auto st = backoff->BackoffRetry(ctx); !st.ok()) {
      // The caller gets a bad gateway error naming the service; the discovery errors themselves go
      // only to the log.
      result = platform::Wrap(tools::server_errors::NewBadGateway(service_name_),
                              "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed");
      break;
    }
  }
  cancel();
  return result;
}

}  // namespace tools::discovery_client
