/*
 * Counts exchanges with the asset server and renders the process-wide metrics as text. Updates
 * enter through ObserveExchange, which registers its families in DefaultRegistry on its first
 * call. Output leaves through Gather, which merges a snapshot of that registry with freshly read
 * process figures, drops empty families, sorts, and hands the result to WriteText. WriteText
 * neither sorts nor filters, so the order and completeness of the output are settled before it
 * runs. The registry is the only state that both sides share.
 */
#include "sdk/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "sdk/base/go_float.h"
#include "sdk/metrics/process_internal.h"

namespace sdk::metrics {

namespace {

// Requests stays a whole family because its outcome label varies by call, while the other two are
// single unlabelled series looked up once. The references stay valid because the registry that
// owns the metrics is never destroyed.
struct exchangeFamilies {
  prometheus::Family<prometheus::Counter>& Requests;
  prometheus::Counter& ReplyBytes;
  prometheus::Histogram& Duration;
};

// The static initialiser runs once even when several threads make the first call together, so the
// families are registered a single time. Until that first call, Gather shows none of them.
exchangeFamilies& exchange() {
  static exchangeFamilies* families = [] {
    prometheus::Registry& registry = DefaultRegistry();
    auto& requests = prometheus::BuildCounter()
                         .Name("asset_exchange_requests_total")
                         .Help("Total number of exchanges with the asset server, by outcome.")
                         .Register(registry);
    auto& bytes = prometheus::BuildCounter()
                      .Name("asset_exchange_reply_bytes_total")
                      .Help("Total number of reply body bytes read from the asset server.")
                      .Register(registry)
                      .Add({});
    auto& duration =
        prometheus::BuildHistogram()
            .Name("asset_exchange_duration_seconds")
            .Help("Histogram of the time (seconds) an exchange with the asset server took.")
            .Register(registry)
            .Add({}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5, 1, 2.5, 5, 10, 30});
    return new exchangeFamilies{requests, bytes, duration};
  }();
  return *families;
}

// With quote set, the text is a label value and a double quote must be escaped; HELP text passes
// false and keeps its quotes as they are. Working byte by byte does not harm UTF-8, whose
// multi-byte sequences contain no ASCII bytes.
void appendEscaped(std::string* out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '"' && quote) {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

// Despite its name, le holds the name of the extra label to put last: WriteText passes "le" or
// "quantile", with bound as its value. Null means no extra label.
void appendLabels(std::string* out, const std::vector<prometheus::ClientMetric::Label>& labels,
                  const char* le = nullptr, double bound = 0) {
  // A sample without labels gets no braces at all.
  if (labels.empty() && le == nullptr) return;
  out->push_back('{');
  bool first = true;
  for (const prometheus::ClientMetric::Label& label : labels) {
    if (!first) out->push_back(',');
    first = false;
    out->append(label.name).append("=\"");
    appendEscaped(out, label.value, true);
    out->push_back('"');
  }
  if (le != nullptr) {
    // With no ordinary labels the extra one comes first and takes no comma, as in {le="0.5"}.
    if (!first) out->push_back(',');
    out->append(le).append("=\"");
    AppendValue(out, bound);
    out->push_back('"');
  }
  out->push_back('}');
}

void appendSample(std::string* out, const std::string& name, const char* suffix,
                  const std::vector<prometheus::ClientMetric::Label>& labels, double value) {
  out->append(name).append(suffix);
  appendLabels(out, labels);
  out->push_back(' ');
  AppendValue(out, value);
  out->push_back('\n');
}

// Types not listed are written as "untyped", in step with the default case of WriteText, which
// reads the untyped value.
const char* typeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Summary: return "summary";
    case prometheus::MetricType::Histogram: return "histogram";
    default: break;
  }
  return "untyped";
}

}  // namespace

void AppendValue(std::string* out, double value) { sdk::AppendGoFloat(out, value); }

// The family's type decides which value member of each metric is read, so a producer must fill the
// member that matches. A family without metrics would still get its HELP and TYPE lines here.
std::string WriteText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  for (const prometheus::MetricFamily& family : families) {
    out.append("# HELP ").append(family.name).push_back(' ');
    appendEscaped(&out, family.help, false);
    out.append("\n# TYPE ").append(family.name).push_back(' ');
    out.append(typeName(family.type)).push_back('\n');
    for (const prometheus::ClientMetric& metric : family.metric) {
      switch (family.type) {
        case prometheus::MetricType::Counter:
          appendSample(&out, family.name, "", metric.label, metric.counter.value);
          break;
        case prometheus::MetricType::Gauge:
          appendSample(&out, family.name, "", metric.label, metric.gauge.value);
          break;
        case prometheus::MetricType::Histogram: {
          // Bucket counts must arrive already cumulative and with the +Inf bucket included; they
          // are written as they come.
          for (const prometheus::ClientMetric::Bucket& bucket : metric.histogram.bucket) {
            out.append(family.name).append("_bucket");
            appendLabels(&out, metric.label, "le", bucket.upper_bound);
            out.push_back(' ');
            AppendValue(&out, static_cast<double>(bucket.cumulative_count));
            out.push_back('\n');
          }
          appendSample(&out, family.name, "_sum", metric.label, metric.histogram.sample_sum);
          appendSample(&out, family.name, "_count", metric.label,
                       static_cast<double>(metric.histogram.sample_count));
          break;
        }
        case prometheus::MetricType::Summary:
          for (const prometheus::ClientMetric::Quantile& q : metric.summary.quantile) {
            out.append(family.name);
            appendLabels(&out, metric.label, "quantile", q.quantile);
            out.push_back(' ');
            AppendValue(&out, q.value);
            out.push_back('\n');
          }
          appendSample(&out, family.name, "_sum", metric.label, metric.summary.sample_sum);
          appendSample(&out, family.name, "_count", metric.label,
                       static_cast<double>(metric.summary.sample_count));
          break;
        default:
          appendSample(&out, family.name, "", metric.label, metric.untyped.value);
          break;
      }
    }
  }
  return out;
}

prometheus::Registry& DefaultRegistry() {
  // Never destroyed: server threads may still count while the process ends.
  static prometheus::Registry* registry = new prometheus::Registry();
  return *registry;
}

// Collect returns copies, so the sorting and erasing below leave the live metrics alone.
std::string Gather() {
  std::vector<prometheus::MetricFamily> families = DefaultRegistry().Collect();
  std::vector<prometheus::MetricFamily> process = internal::CollectProcess();
  families.insert(families.end(), std::make_move_iterator(process.begin()),
                  std::make_move_iterator(process.end()));
  families.erase(std::remove_if(families.begin(), families.end(),
                                [](const prometheus::MetricFamily& f) { return f.metric.empty(); }),
                 families.end());
  std::sort(families.begin(), families.end(),
            [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) {
              return a.name < b.name;
            });
  for (prometheus::MetricFamily& family : families) {
    for (prometheus::ClientMetric& metric : family.metric) {
      // The le and quantile labels are not in this list; appendLabels adds them later, which keeps
      // them last.
      std::sort(metric.label.begin(), metric.label.end());
    }
  }
  return WriteText(families);
}

// The three updates are separate steps, so a concurrent Gather may see the request counted but not
// yet its duration. Each new outcome creates a series that stays in the registry, so outcomes
// should come from a small fixed set of words.
void ObserveExchange(std::string_view outcome, uint64_t replyBytes, double seconds) {
  exchangeFamilies& families = exchange();
  families.Requests.Add({{"outcome", std::string(outcome)}}).Increment();
  families.ReplyBytes.Increment(static_cast<double>(replyBytes));
  // A negative or NaN duration fails this test and is left out, so the histogram count can be
  // lower than the number of requests.
  if (seconds >= 0) families.Duration.Observe(seconds);
}

}  // namespace sdk::metrics
