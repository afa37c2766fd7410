// The test page's stand-in for the host's browser side: it bundles the
// packages Grafana shares with plug-ins, hands them to SystemJS under the
// names plug-ins import, and then loads the built module.js and renders its
// editors in host-like surroundings. Current hosts use SystemJS 6 (an import
// map onto "package:" entries, default-only modules unwrapped on import);
// Grafana 9 used the SystemJS 0.20 inside @grafana/runtime and its registry.
// The page's state is kept on window.velmo for the test.
import * as emotionCss from '@emotion/css';
import * as emotionReact from '@emotion/react';
import * as grafanaData from '@grafana/data';
import * as grafanaRuntime from '@grafana/runtime';
import * as grafanaUI from '@grafana/ui';
import * as lodash from 'lodash';
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import * as ReactDOMClient from 'react-dom/client';
import * as rxjs from 'rxjs';
import * as rxjsOperators from 'rxjs/operators';

import type { AnnotationQuery, DataSourcePlugin } from '@grafana/data';
import type { VelmoOptions, VelmoQuery, VelmoSecureOptions } from '../../src/types';
import { newSettings, Settings } from '../fixtures/settings';
import type { DataSource } from '../../src/datasource';

type Plugin = DataSourcePlugin<DataSource, VelmoQuery, VelmoOptions, VelmoSecureOptions>;

interface SystemJSLike {
  set(id: string, module: object): void;
  addImportMap(map: { imports: Record<string, string> }): void;
  import(id: string): Promise<any>;
  constructor: { prototype: { import: (...args: unknown[]) => Promise<any> } };
}

declare global {
  interface Window {
    System: SystemJSLike;
    velmo: VelmoPage;
  }
}

interface VelmoPage {
  settings?: Settings;
  query?: VelmoQuery;
  annotationQuery?: VelmoQuery;
  /** The new annotation as the data source prepared it. */
  annotation?: AnnotationQuery<VelmoQuery>;
  runs: number;
  load(moduleUrl: string): Promise<void>;
}

const shared: Record<string, object> = {
  '@emotion/css': emotionCss,
  '@emotion/react': emotionReact,
  '@grafana/data': grafanaData,
  '@grafana/runtime': grafanaRuntime,
  '@grafana/ui': grafanaUI,
  emotion: emotionCss,
  lodash: { ...lodash, __useDefault: true, default: lodash },
  react: React,
  'react-dom': ReactDOM,
  'react-dom/client': ReactDOMClient,
  rxjs,
  'rxjs/operators': rxjsOperators,
};

function systemJS6(): ModuleLoader {
  const System = window.System;
  const imports: Record<string, string> = {};
  for (const [name, module] of Object.entries(shared)) {
    System.set(`package:${name}`, module);
    imports[name] = `package:${name}`;
  }
  System.addImportMap({ imports });
  const proto = System.constructor.prototype;
  const originalImport = proto.import;
  proto.import = function (...args: unknown[]) {
    return originalImport.apply(this, args).then((m: any) => (m && m.__useDefault ? m.default : m));
  };
  return System;
}

function systemJS020(SystemJS: any): ModuleLoader {
  for (const [name, module] of Object.entries(shared)) {
    SystemJS.registry.set(name, SystemJS.newModule(module));
  }
  return SystemJS;
}

interface ModuleLoader {
  import(id: string): Promise<any>;
}

const legacySystemJS = (grafanaRuntime as any).SystemJS;
const loader = legacySystemJS?.registry ? systemJS020(legacySystemJS) : systemJS6();

const { createTheme } = grafanaData;
// Grafana 9 kept the theme context in @grafana/ui.
const ThemeContext: typeof grafanaData.ThemeContext = (grafanaUI as any).ThemeContext ?? grafanaData.ThemeContext;
const { GlobalStyles } = grafanaUI;
const theme = createTheme({ colors: { mode: 'dark' } });

const page: VelmoPage = {
  runs: 0,
  async load(moduleUrl: string) {
    const module = await loader.import(moduleUrl);
    const plugin: Plugin = module.plugin ?? module.default?.plugin;
    const { ConfigEditor, QueryEditor } = plugin.components;
    if (!ConfigEditor || !QueryEditor) {
      throw new Error('module.js offers no ConfigEditor or QueryEditor');
    }
    const initial = newSettings();
    const datasource = new plugin.DataSourceClass({
      id: 7,
      uid: 'velmo-test',
      type: 'kestrova-velmobinary-datasource',
      name: 'Velmo assets',
      access: 'proxy',
      readOnly: false,
      jsonData: {},
      meta: { id: 'kestrova-velmobinary-datasource' } as any,
    } as any);
    const annotation = datasource.annotations!.prepareAnnotation!({
      name: 'Alarms',
      enable: true,
      iconColor: 'red',
    } as AnnotationQuery<VelmoQuery>);
    page.annotation = annotation;

    function ConfigHost() {
      const [options, setOptions] = React.useState(initial);
      page.settings = options;
      return React.createElement(ConfigEditor!, {
        options,
        onOptionsChange: (o: Settings) => setOptions(o),
      });
    }

    function QueryHost({ initialQuery, anno }: { initialQuery: VelmoQuery; anno?: AnnotationQuery<VelmoQuery> }) {
      const [query, setQuery] = React.useState(initialQuery);
      if (anno) {
        page.annotationQuery = query;
      } else {
        page.query = query;
      }
      return React.createElement(QueryEditor as React.ComponentType<any>, {
        datasource,
        query,
        annotation: anno,
        onChange: (q: VelmoQuery) => setQuery(q),
        onRunQuery: () => {
          page.runs += 1;
        },
      });
    }

    const section = (id: string, child: React.ReactElement) =>
      React.createElement('section', { id, style: { padding: 16, width: 'fit-content', minWidth: 760 } }, child);

    const root = ReactDOMClient.createRoot(document.getElementById('root')!);
    root.render(
      React.createElement(
        ThemeContext.Provider,
        { value: theme },
        React.createElement(GlobalStyles),
        section('config-editor', React.createElement(ConfigHost)),
        section('query-editor', React.createElement(QueryHost, { initialQuery: { refId: 'A' } })),
        section(
          'annotation-editor',
          React.createElement(QueryHost, { initialQuery: annotation.target!, anno: annotation })
        )
      )
    );
  },
};

window.velmo = page;
