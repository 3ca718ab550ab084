// A small Prometheus client: counters, histograms and summaries (sum and count only) with
// label vectors, exemplars on counters and histogram buckets, a registry with constant labels,
// the process collector, and the text (0.0.4) and OpenMetrics (1.0.0) expositions.
//
// Thread-safety: metrics may be updated and gathered from any thread at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::prometheus {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram, kSummary };

struct Exemplar {
  Labels labels;
  double value = 0;
  double timestamp = 0;  // seconds since the epoch
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One series of a family: its labels (sorted by name) and its value(s).
struct Sample {
  Labels labels;
  double value = 0;  // counter, gauge
  std::optional<Exemplar> exemplar;  // counter
  std::vector<Bucket> buckets;       // histogram
  double sum = 0;                    // histogram, summary
  uint64_t count = 0;                // histogram, summary
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<Sample> samples;
};

// A family of one series without labels (a collector's own counter or gauge).
Family OneSample(std::string name, std::string help, Type type, double value);

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// A metric with variable labels; children are made on first use of a label-value set.
class Vec : public Collector {
 public:
  Vec(Type type, std::string name, std::string help, std::vector<std::string> label_names,
      std::vector<double> buckets = {});
  // Counter: add `v`. Histogram/summary: observe `v`. Gauge: set to `v`.
  void Record(const std::vector<std::string>& label_values, double v, std::optional<Labels> exemplar = std::nullopt);
  void Collect(std::vector<Family>& out) const override;
  // Constant labels added to every series (set by the registry at registration).
  void AddConstLabels(const Labels& labels);

 private:
  struct Child {
    double value = 0;
    std::optional<Exemplar> exemplar;
    std::vector<uint64_t> bucket_counts;
    std::vector<std::optional<Exemplar>> bucket_exemplars;
    double sum = 0;
    uint64_t count = 0;
  };
  Type type_;
  std::string name_, help_;
  std::vector<std::string> label_names_;
  std::vector<double> buckets_;
  Labels const_labels_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Child> children_;
};

// The standard process metrics (CPU, file descriptors, memory, start time) plus the number of
// threads of this process.
std::shared_ptr<Collector> NewProcessCollector();

// The shared executor's threads: alive (idle ones end after a while) and running a task.
std::shared_ptr<Collector> NewExecutorCollector();

class Registry {
 public:
  explicit Registry(Labels const_labels = {}) : const_labels_(std::move(const_labels)) {}
  // Registers `c`; constant labels of the registry are added to every series it yields.
  void Register(std::shared_ptr<Collector> c);
  // Every family, sorted by name, each series' labels sorted by name.
  std::vector<Family> Gather() const;

 private:
  Labels const_labels_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

std::string TextFormat(const std::vector<Family>& families);
std::string OpenMetricsFormat(const std::vector<Family>& families);

// The exposition of `registry` for an Accept and Accept-Encoding header: body, content type
// and whether the body is gzip-compressed.
struct Exposition {
  std::string body;
  std::string content_type;
  bool gzip = false;
};
Exposition Expose(const Registry& registry, std::string_view accept, std::string_view accept_encoding);

// Buckets start, start*factor, … (count of them), by repeated multiplication.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

}  // namespace platform::prometheus
