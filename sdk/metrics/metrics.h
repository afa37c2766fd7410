// Process-wide metrics in the Prometheus text exposition format.
//
// One registry serves the whole process. The families it holds are created
// once, on first use, and are safe to update and gather from any thread at
// once (prometheus-cpp locks per family). Gather() is what the plug-in answers
// to the host's metrics collection.
#ifndef SDK_METRICS_METRICS_H_
#define SDK_METRICS_METRICS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Registry;
struct MetricFamily;
}  // namespace prometheus

namespace sdk::metrics {

// DefaultRegistry returns the process-wide registry. It lives until the
// process ends; callers may add families of their own to it.
prometheus::Registry& DefaultRegistry();

// Gather returns every family of the process-wide registry plus the process
// families (process_cpu_seconds_total, process_open_fds, ...) as Prometheus
// text exposition 0.0.4: families sorted by name, each with its HELP and TYPE
// lines, label pairs sorted by name, histogram buckets cumulative ending in
// le="+Inf". Families without any series are left out. Never fails: a process
// figure that cannot be read is left out.
std::string Gather();

// AppendValue appends a sample value as Go's client library writes it: the
// shortest text that reads back to the same double, in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "0.0001", "1e-05"),
// "+Inf", "-Inf" or "NaN".
void AppendValue(std::string* out, double value);

// WriteText writes families, in the order given, as text exposition 0.0.4:
// "# HELP" and "# TYPE" lines, then one line per sample; histogram series as
// their _bucket lines (le last among the labels), then _sum and _count.
std::string WriteText(const std::vector<prometheus::MetricFamily>& families);

// ObserveExchange records one exchange with the asset server: its outcome
// (a short word such as "ok" or "error"), the reply bytes read and the time it
// took in seconds. Feeds asset_exchange_requests_total{outcome},
// asset_exchange_reply_bytes_total and asset_exchange_duration_seconds.
void ObserveExchange(std::string_view outcome, uint64_t replyBytes, double seconds);

}  // namespace sdk::metrics

#endif  // SDK_METRICS_METRICS_H_
