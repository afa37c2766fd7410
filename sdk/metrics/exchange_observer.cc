#include "sdk/metrics/exchange_observer.h"

#include "sdk/httpclient/client.h"
#include "sdk/metrics/metrics.h"

namespace sdk::metrics {

namespace {

class exchangeCounter final : public sdk::httpclient::ExchangeObserver {
 public:
  void OnExchange(std::string_view outcome, int64_t replyBytes, double seconds) override {
    ObserveExchange(outcome, replyBytes > 0 ? static_cast<uint64_t>(replyBytes) : 0, seconds);
  }
};

}  // namespace

void InstallExchangeObserver() {
  // Lives as long as the process: exchanges may still report while it ends.
  static exchangeCounter* counter = new exchangeCounter();
  sdk::httpclient::SetExchangeObserver(counter);
}

}  // namespace sdk::metrics
