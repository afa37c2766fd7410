// Feeding the asset-exchange families from the HTTP client: once installed,
// every finished exchange is counted through ObserveExchange. Safe to call
// from any thread; installing twice changes nothing.
#ifndef SDK_METRICS_EXCHANGE_OBSERVER_H_
#define SDK_METRICS_EXCHANGE_OBSERVER_H_

namespace sdk::metrics {

// InstallExchangeObserver makes the HTTP client report each exchange to
// asset_exchange_requests_total{outcome}, asset_exchange_reply_bytes_total
// and asset_exchange_duration_seconds for the rest of the process.
void InstallExchangeObserver();

}  // namespace sdk::metrics

#endif  // SDK_METRICS_EXCHANGE_OBSERVER_H_
