// PLACEHOLDER: query() answers every data query with an empty response until
// the asset server exchange replaces this file.
#include "pkg/plugin/datasource/datasource.h"

namespace plugin {

sdk::backend::DataResponse Datasource::query(const sdk::backend::CallContext& /*ctx*/,
                                             const sdk::backend::PluginContext& /*pluginContext*/,
                                             const sdk::backend::DataQuery& /*q*/) const {
  return sdk::backend::DataResponse();
}

}  // namespace plugin
