import { DataSourcePlugin } from '@grafana/data';

import { ConfigEditor } from './components/ConfigEditor';
import { QueryEditor } from './components/QueryEditor';
import { DataSource } from './datasource';
import { VelmoOptions, VelmoQuery, VelmoSecureOptions } from './types';

export const plugin = new DataSourcePlugin<DataSource, VelmoQuery, VelmoOptions, VelmoSecureOptions>(DataSource)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor);
