/*
 * Keeps metric values in memory and renders them as text for a scraper. Recording updates one
 * child per set of label values; a scrape goes through Expose, which gathers families from the
 * registered collectors, sorts them, formats them and may compress the result. Each Vec has its
 * own mutex, and the registry holds its mutex while collectors run, so locks are taken in the
 * order registry, then metric. A collector must therefore not call back into the registry that is
 * gathering it. Formatting works on the gathered copies and needs no lock.
 */
#include "platform/prometheus/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/core/executor.h"
#include "platform/core/numbers.h"

namespace platform::prometheus {
namespace {

// Uses the wall clock, not a steady one, because exemplar timestamps are written as Unix seconds.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Exemplar MakeExemplar(const Labels& labels, double v) { return {labels, v, Now()}; }

// Escapes text so that it stays on one exposition line. Quotes are escaped just in label values,
// which are themselves quoted: a"b becomes a\"b there but stays as it is in help text.
std::string Escape(std::string_view s, bool label_value) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && label_value) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Float(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return FormatDoubleGeneral(v);
}

// OpenMetrics writes integral values with a trailing ".0".
std::string OmFloat(double v) {
  std::string s = Float(v);
  // Infinities and NaN keep their spelling, and a number with a point or exponent is already
  // recognisable as a float: 2 becomes "2.0", while "0.2" is unchanged.
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// `extra` is written after the sorted labels, which is how "le" ends up last on bucket lines.
// Without labels or `extra` the result is empty, so a plain series has no "{}".
std::string LabelText(const Labels& labels, const std::pair<std::string, std::string>* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k + "=\"" + Escape(v, true) + "\"";
  }
  if (extra != nullptr) {
    if (!first) out += ',';
    out += extra->first + "=\"" + Escape(extra->second, true) + "\"";
  }
  return out + "}";
}

std::string ExemplarText(const std::optional<Exemplar>& e) {
  // An absent exemplar yields an empty string, so callers can append the result unconditionally.
  if (!e) return "";
  char ts[32];
  std::snprintf(ts, sizeof ts, "%.3f", e->timestamp);
  // The braces are required here even without labels, where LabelText would return nothing. A
  // value of 1 at 12.5 s gives: # {traceID="ab"} 1.0 12.500
  return " # " + (e->labels.empty() ? std::string("{}") : LabelText(e->labels)) + " " + OmFloat(e->value) + " " + ts;
}

const char* TypeText(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
    case Type::kSummary: return "summary";
  }
  return "untyped";
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // All input is present from the start, so every call passes Z_FINISH. Z_OK means the output
    // buffer filled up and more is pending; Z_STREAM_END ends the loop.
    ret = deflate(&zs, Z_FINISH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  deflateEnd(&zs);
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// The rounding of repeated multiplication shows up in the "le" labels: 0.1 times 1.5 prints as
// 0.15000000000000002. Computing the bounds another way could rename existing series. A count of
// zero or less gives no bounds.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  double v = start;
  for (int i = 0; i < count; ++i) {
    b.push_back(v);
    v *= factor;
  }
  return b;
}

// Bounds in `buckets` must ascend, since Record stops at the first one that fits and Collect adds
// the counts up in that order. The +Inf bucket is not passed in; Collect appends it.
Vec::Vec(Type type, std::string name, std::string help, std::vector<std::string> label_names, std::vector<double> buckets)
    : type_(type), name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)),
      buckets_(std::move(buckets)) {}

void Vec::AddConstLabels(const Labels& labels) {
  std::lock_guard lock(mu_);
  const_labels_.insert(const_labels_.end(), labels.begin(), labels.end());
}

void Vec::Record(const std::vector<std::string>& values, double v, std::optional<Labels> exemplar) {
  std::lock_guard lock(mu_);
  // Creates a zeroed child on first use, so a series exists from its first Record, even one of 0.
  // The key is the list of values in the order of `label_names_`.
  Child& c = children_[values];
  switch (type_) {
    case Type::kCounter:
      c.value += v;
      // The exemplar holds this increment, not the running total, and stays until another Record
      // brings a new one.
      if (exemplar) c.exemplar = MakeExemplar(*exemplar, v);
      break;
    case Type::kGauge:
      c.value = v;
      break;
    case Type::kHistogram: {
      // Sized at the first observation. Exemplars get one slot more than the counts, for values
      // above the last bound; their number needs no counter because `count` already includes them.
      if (c.bucket_counts.empty()) {
        c.bucket_counts.assign(buckets_.size(), 0);
        c.bucket_exemplars.assign(buckets_.size() + 1, std::nullopt);
      }
      // Bounds are inclusive, so a value equal to a bound lands in that bucket. With bounds 0.1,
      // 0.15 and 0.225, the value 0.2 stops at index 2. Only that bucket is incremented here; the
      // cumulative form is made in Collect.
      size_t i = 0;
      while (i < buckets_.size() && v > buckets_[i]) ++i;
      if (i < buckets_.size()) c.bucket_counts[i]++;
      if (exemplar) c.bucket_exemplars[i] = MakeExemplar(*exemplar, v);
      c.sum += v;
      c.count++;
      break;
    }
    case Type::kSummary:
      c.sum += v;
      c.count++;
      break;
  }
}

// Appends a family even when nothing has been recorded; the formatters leave out families without
// samples.
void Vec::Collect(std::vector<Family>& out) const {
  Family f{name_, help_, type_, {}};
  std::lock_guard lock(mu_);
  for (const auto& [values, c] : children_) {
    Sample s;
    for (size_t i = 0; i < label_names_.size() && i < values.size(); ++i) s.labels.emplace_back(label_names_[i], values[i]);
    s.labels.insert(s.labels.end(), const_labels_.begin(), const_labels_.end());
    s.value = c.value;
    s.exemplar = c.exemplar;
    s.sum = c.sum;
    s.count = c.count;
    if (type_ == Type::kHistogram) {
      // Turns separate counts into the cumulative ones the format needs: 0, 0, 1, 0, 0 becomes 0,
      // 0, 1, 1, 1.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < buckets_.size(); ++i) {
        cumulative += c.bucket_counts.empty() ? 0 : c.bucket_counts[i];
        s.buckets.push_back({buckets_[i], cumulative, c.bucket_exemplars.empty() ? std::nullopt : c.bucket_exemplars[i]});
      }
      // The +Inf bucket takes the total count, so it includes values above the last bound and
      // equals the "_count" line.
      s.buckets.push_back({std::numeric_limits<double>::infinity(), c.count,
                           c.bucket_exemplars.empty() ? std::nullopt : c.bucket_exemplars.back()});
    }
    f.samples.push_back(std::move(s));
  }
  out.push_back(std::move(f));
}

Family OneSample(std::string name, std::string help, Type type, double value) {
  // The initialiser follows the field order of Sample: labels, value, exemplar, buckets, sum,
  // count. Reordering that struct means changing this line too.
  return {std::move(name), std::move(help), type, {Sample{{}, value, std::nullopt, {}, 0, 0}}};
}

namespace {

// Reads /proc and the resource limits at every Collect and keeps nothing between calls, so it
// needs no lock.
class ProcessCollector : public Collector {
 public:
  void Collect(std::vector<Family>& out) const override {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream stat_file("/proc/self/stat");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::vector<std::string> f;  // f[0] is field 3
    // Searches for the last ")" because the command name may itself contain parentheses; two
    // characters on, past the space, field 3 begins.
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      for (std::string tok; in >> tok;) f.push_back(tok);
    }
    auto gauge = [&](const char* name, const char* help, Type type, double v) {
      out.push_back(OneSample(name, help, type, v));
    };
    // The highest index used below is 21. If the stat file could not be read, these four metrics
    // are left out instead of being reported as zero.
    if (f.size() > 22) {
      gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::kCounter,
            (std::stod(f[11]) + std::stod(f[12])) / ticks);
      gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge, std::stod(f[20]));
      gauge("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge, std::stod(f[21]) * page);
      double boot = 0;
      std::ifstream ps("/proc/stat");
      for (std::string line; std::getline(ps, line);) {
        if (line.rfind("btime ", 0) == 0) boot = std::stod(line.substr(6));
      }
      // The kernel gives the start in ticks after boot. With boot at 1000, 100 ticks per second
      // and f[19] at 25000, the result is 1250.
      gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::kGauge,
            boot + std::stod(f[19]) / ticks);
    }
    // Names starting with a dot are the directory's own entries, not descriptors. With descriptors
    // 0, 1 and 2 open, the listing also shows the one opendir uses: 4 - 1 = 3.
    double fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) fds += e->d_name[0] != '.';
      closedir(d);
      fds -= 1;  // the directory handle itself
    }
    gauge("process_open_fds", "Number of open file descriptors.", Type::kGauge, fds);
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    // An unlimited resource is reported as -1, here and for the address space below.
    gauge("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
          nofile.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(nofile.rlim_cur));
    rlimit as{};
    getrlimit(RLIMIT_AS, &as);
    gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", Type::kGauge,
          as.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(as.rlim_cur));
    double threads = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) threads = std::stod(line.substr(8));
    }
    gauge("process_threads", "Number of OS threads of the process.", Type::kGauge, threads);
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

namespace {
// The two gauges come from separate calls, so they may describe slightly different moments.
class ExecutorCollector : public Collector {
 public:
  void Collect(std::vector<Family>& out) const override {
    out.push_back(OneSample("executor_threads", "Threads of the shared task executor; idle ones end after 30 s.",
                            Type::kGauge, static_cast<double>(Workers().Threads())));
    out.push_back(OneSample("executor_busy_threads", "Threads of the shared task executor that run a task.",
                            Type::kGauge, static_cast<double>(Workers().Busy())));
  }
};
}  // namespace

std::shared_ptr<Collector> NewExecutorCollector() { return std::make_shared<ExecutorCollector>(); }

// The registry shares ownership of `c` and has no way to remove it. It must not be null, as Gather
// dereferences it.
void Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(c));
}

std::vector<Family> Registry::Gather() const {
  std::vector<Family> out;
  {
    // The lock covers just the walk over the collectors; the sorting below works on local data.
    std::lock_guard lock(mu_);
    for (const auto& c : collectors_) c->Collect(out);
  }
  for (auto& f : out) {
    for (auto& s : f.samples) {
      s.labels.insert(s.labels.end(), const_labels_.begin(), const_labels_.end());
      // Labels must be in order before the samples are sorted, because samples are compared by
      // their whole label lists.
      std::sort(s.labels.begin(), s.labels.end());
    }
    std::sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) { return a.labels < b.labels; });
  }
  std::sort(out.begin(), out.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  return out;
}

// Writes no exemplars, as this format has no syntax for them.
std::string TextFormat(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + Escape(f.help, false) + "\n# TYPE " + f.name + " " + TypeText(f.type) + "\n";
    for (const auto& s : f.samples) {
      switch (f.type) {
        case Type::kCounter:
        case Type::kGauge:
          out += f.name + LabelText(s.labels) + " " + Float(s.value) + "\n";
          break;
        case Type::kHistogram:
          for (const auto& b : s.buckets) {
            std::pair<std::string, std::string> le{"le", Float(b.upper_bound)};
            out += f.name + "_bucket" + LabelText(s.labels, &le) + " " + std::to_string(b.cumulative_count) + "\n";
          }
          // A histogram also ends with the "_sum" and "_count" lines of a summary.
          [[fallthrough]];
        case Type::kSummary:
          out += f.name + "_sum" + LabelText(s.labels) + " " + Float(s.sum) + "\n";
          out += f.name + "_count" + LabelText(s.labels) + " " + std::to_string(s.count) + "\n";
          break;
      }
    }
  }
  return out;
}

std::string OpenMetricsFormat(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;
    std::string name = f.name;
    // OpenMetrics names a counter without its suffix in the metadata and with it on the sample:
    // "reqs_total" is declared as "reqs" and written as "reqs_total". A counter named just "reqs"
    // gets the suffix as well.
    if (f.type == Type::kCounter && name.size() > 6 && name.substr(name.size() - 6) == "_total") {
      name.resize(name.size() - 6);
    }
    out += "# HELP " + name + " " + Escape(f.help, false) + "\n# TYPE " + name + " " + TypeText(f.type) + "\n";
    for (const auto& s : f.samples) {
      switch (f.type) {
        case Type::kCounter:
          out += name + "_total" + LabelText(s.labels) + " " + OmFloat(s.value) + ExemplarText(s.exemplar) + "\n";
          break;
        case Type::kGauge:
          out += name + LabelText(s.labels) + " " + OmFloat(s.value) + "\n";
          break;
        case Type::kHistogram:
          for (const auto& b : s.buckets) {
            // Bounds take the float form too, so a bound of 1 reads "1.0" here but "1" in the text
            // format.
            std::pair<std::string, std::string> le{"le", OmFloat(b.upper_bound)};
            out += name + "_bucket" + LabelText(s.labels, &le) + " " + std::to_string(b.cumulative_count) +
                   ExemplarText(b.exemplar) + "\n";
          }
          [[fallthrough]];
        case Type::kSummary:
          out += name + "_sum" + LabelText(s.labels) + " " + OmFloat(s.sum) + "\n";
          out += name + "_count" + LabelText(s.labels) + " " + std::to_string(s.count) + "\n";
          break;
      }
    }
  }
  // The end marker is mandatory, even when there are no families.
  return out + "# EOF\n";
}

Exposition Expose(const Registry& registry, std::string_view accept, std::string_view accept_encoding) {
  Exposition e;
  auto families = registry.Gather();
  // A substring match on the header; an empty Accept falls through to the text format.
  if (Contains(accept, "application/openmetrics-text")) {
    e.body = OpenMetricsFormat(families);
    e.content_type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
  } else {
    e.body = TextFormat(families);
    e.content_type = "text/plain; version=0.0.4; charset=utf-8";
  }
  if (Contains(accept_encoding, "gzip")) {
    e.body = Gzip(e.body);
    e.gzip = true;
  }
  return e;
}

}  // namespace platform::prometheus
