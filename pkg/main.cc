// Process entry: hands the data source to the serving layer, which owns the
// process from here on.
#include "pkg/plugin/datasource/datasource.h"
#include "sdk/backend/serve.h"
#include "sdk/log/log.h"

int main() {
  sdk::Error err = sdk::backend::Manage("kestrova-velmobinary-datasource", plugin::NewDatasource,
                                        sdk::backend::ManageOpts{});
  if (!err.Ok()) {
    sdk::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
