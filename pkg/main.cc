// Process entry: hands the data source to the serving layer, which owns the
// process from here on.
#include "pkg/plugin/datasource/datasource.h"
#include "pkg/plugin/datasource/dump.h"
#include "sdk/backend/serve.h"
#include "sdk/log/log.h"

int main() {
  // Temporary dump files a process before this one left when it died.
  plugin::RemoveStaleDumpFiles();
  sdk::Error err = sdk::backend::Manage("kestrova-velmobinary-datasource", plugin::NewDatasource,
                                        sdk::backend::ManageOpts{});
  if (!err.Ok()) {
    sdk::log::DefaultLogger().Error(err.Message());
    return 1;
  }
  return 0;
}
