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
import * as ReactJSXRuntime from 'react/jsx-runtime';
import * as rxjs from 'rxjs';
import * as rxjsOperators from 'rxjs/operators';

import type { AnnotationQuery, DataQueryRequest, DataQueryResponse, DataSourcePlugin } from '@grafana/data';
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
  /** The variable's query as its editor handed it over, each time. */
  variableQueries: VelmoQuery[];
  /** The options of the variable's latest run, as the host receives them. */
  variableOptions?: unknown[];
  /** The "tags" values of the latest annotation run, read as the host reads them. */
  annotationTags?: unknown[];
  load(moduleUrl: string): Promise<void>;
  /** Runs the annotation's query as the host does, with the annotation in __annotation. */
  runAnnotation(): Promise<void>;
  /**
   * Runs a time-series and an event query over [from, to] through the data
   * source and draws their frames in the host's time-series panel component.
   */
  renderPanel(from: number, to: number): Promise<PanelDrawn>;
  /**
   * Runs a query of the state channel over [from, to] with state changes
   * only and state names, and shows its frame in the host's stat (BigValue)
   * and time-series components (the latter drawn as steps).
   */
  renderStates(from: number, to: number): Promise<StatesDrawn>;
}

/** What the stat and the chart of the state channel showed, for the test's checks. */
interface StatesDrawn {
  /** Each value's text and colour by the field's display processor, as the host's panels show them. */
  shown: Array<{ value: number; text: string; color?: string }>;
  /** The stat's value: the last one. */
  last: { text: string; color?: string };
  /** The labels of the value axis of the step chart, as the plot drew them. */
  axisLabels: string[];
}

/** What the panel drew, for the test's checks. */
interface PanelDrawn {
  /** Display names of the series, as the legend shows them. */
  series: string[];
  /** Colours of the series' thresholds (the states), resolved by the theme. */
  stateColours: string[];
  /** The event regions drawn on the last draw of the plot. */
  regions: number;
}

/** The major version of the host's React, set by the bundler. */
declare const HOST_REACT: number;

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
  rxjs,
  'rxjs/operators': rxjsOperators,
};
// Hosts on React 18 and later share react-dom/client, those from 12.3 on
// also react/jsx-runtime (the newest JSX transform's helpers).
if (HOST_REACT >= 18) {
  shared['react-dom/client'] = ReactDOMClient;
  shared['react/jsx-runtime'] = ReactJSXRuntime;
}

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

// The host's backend service, as far as queries need it: /api/ds/query goes
// to the test server, which answers with frames in the host's JSON form.
grafanaRuntime.setBackendSrv({
  fetch: (options: { url: string; method?: string; data?: unknown }) =>
    rxjs.from(
      fetch(options.url, {
        method: options.method ?? 'GET',
        headers: { 'content-type': 'application/json' },
        body: options.data === undefined ? undefined : JSON.stringify(options.data),
      }).then(async (r) => ({ data: await r.json(), status: r.status, ok: r.ok, url: r.url, config: options }))
    ),
} as any);

// The host's template service, for a dashboard without variables.
grafanaRuntime.setTemplateSrv({
  getVariables: () => [],
  replace: (text?: string) => text ?? '',
  containsTemplate: () => false,
  updateTimeRange: () => {},
} as any);

const requestFor = (target: VelmoQuery, scopedVars: Record<string, unknown> = {}) => {
  const to = grafanaData.dateTime();
  const from = grafanaData.dateTime(to.valueOf() - 6 * 3600 * 1000);
  return {
    requestId: 'T1',
    app: 'dashboard',
    timezone: 'browser',
    range: { from, to, raw: { from: 'now-6h', to: 'now' } },
    interval: '1m',
    intervalMs: 60000,
    scopedVars,
    startTime: Date.now(),
    targets: [target],
  } as unknown as DataQueryRequest<VelmoQuery>;
};

// What the host's code does with field values: get(i) on Grafana 9's
// vectors, indexing on the arrays of later versions.
const valueAt = (values: any, i: number) => (typeof values.get === 'function' ? values.get(i) : values[i]);

const { createTheme } = grafanaData;
// Grafana 9 kept the theme context in @grafana/ui.
const ThemeContext: typeof grafanaData.ThemeContext = (grafanaUI as any).ThemeContext ?? grafanaData.ThemeContext;
const { GlobalStyles } = grafanaUI;
const theme = createTheme({ colors: { mode: 'dark' } });

// The panel the user gets: the series coloured by the states of their
// thresholds (the colour scheme "from thresholds" of the time-series panel)
// and the events as regions, drawn by a hook on the host's plot the way the
// host's own annotation layer does.
const panelFieldConfig = {
  defaults: {
    color: { mode: 'thresholds' },
    custom: {
      drawStyle: 'line',
      lineInterpolation: 'linear',
      lineWidth: 2,
      fillOpacity: 12,
      gradientMode: 'scheme',
      showPoints: 'never',
      pointSize: 4,
      spanNulls: false,
      axisPlacement: 'auto',
      barAlignment: 0,
      stacking: { mode: 'none', group: 'A' },
      thresholdsStyle: { mode: 'off' },
      hideFrom: { legend: false, tooltip: false, viz: false },
    },
  },
  overrides: [],
};

interface EventRegion {
  start: number;
  end: number;
}

function EventRegions({ config, events, drawn }: { config: any; events: EventRegion[]; drawn: (n: number) => void }) {
  React.useLayoutEffect(() => {
    config.addHook('draw', (u: any) => {
      const ctx: CanvasRenderingContext2D = u.ctx;
      const { left, top, width, height } = u.bbox;
      let n = 0;
      ctx.save();
      ctx.beginPath();
      ctx.rect(left, top, width, height);
      ctx.clip();
      for (const e of events) {
        const x0 = u.valToPos(e.start, 'x', true);
        const x1 = u.valToPos(e.end, 'x', true);
        if (x1 < left || x0 > left + width) {
          continue;
        }
        ctx.fillStyle = 'rgba(135, 115, 242, 0.22)';
        ctx.fillRect(x0, top, Math.max(x1 - x0, 1), height);
        ctx.fillStyle = 'rgba(135, 115, 242, 0.9)';
        ctx.fillRect(x0, top + height - 4, Math.max(x1 - x0, 1), 4);
        n += 1;
      }
      ctx.restore();
      drawn(n);
    });
  }, [config, events, drawn]);
  return null;
}

const page: VelmoPage = {
  runs: 0,
  variableQueries: [],
  async runAnnotation() {
    throw new Error('module.js is not loaded');
  },
  async renderPanel() {
    throw new Error('module.js is not loaded');
  },
  async renderStates() {
    throw new Error('module.js is not loaded');
  },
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
    page.runAnnotation = async () => {
      // The host's standard prepareQuery: the annotation's target.
      const target = datasource.annotations!.prepareQuery?.(annotation) ?? annotation.target!;
      const request = requestFor(
        { ...target, refId: 'Anno' },
        { __annotation: { text: annotation.name, value: annotation } }
      );
      const response: DataQueryResponse = await rxjs.lastValueFrom(
        datasource.query(request) as rxjs.Observable<DataQueryResponse>
      );
      const frame = response.data[0];
      const tags = frame.fields.find((f: { name: string }) => f.name === 'tags');
      page.annotationTags = Array.from({ length: frame.length }, (_, i) => valueAt(tags.values, i));
    };

    // A query variable's editor, as the host's variable settings render it:
    // every query handed over is run at once and its options kept.
    const variables = datasource.variables as any;
    const VariableEditor = variables?.editor;
    if (!VariableEditor || typeof variables.query !== 'function') {
      throw new Error('module.js offers no query variables');
    }
    function VariableHost() {
      const [query, setQuery] = React.useState<unknown>('');
      const onChange = (q: VelmoQuery) => {
        page.variableQueries.push(q);
        setQuery(q);
        rxjs.lastValueFrom(variables.query(requestFor(q)) as rxjs.Observable<DataQueryResponse>).then((r) => {
          page.variableOptions = r.data;
        });
      };
      return React.createElement(VariableEditor, { datasource, query, onChange, onRunQuery: () => {} });
    }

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

    page.renderPanel = async (from: number, to: number) => {
      const range = { from: grafanaData.dateTime(from), to: grafanaData.dateTime(to) };
      const request = {
        ...requestFor({ refId: 'A', QueryStyle: 'Trend', QueryAsset: 'Boiler' } as VelmoQuery),
        range: { ...range, raw: range },
        targets: [
          { refId: 'A', QueryStyle: 'Trend', QueryAsset: 'Boiler' },
          { refId: 'B', QueryStyle: 'Events', QueryAsset: 'Boiler' },
        ],
      } as unknown as DataQueryRequest<VelmoQuery>;
      const response: DataQueryResponse = await rxjs.lastValueFrom(
        datasource.query(request) as rxjs.Observable<DataQueryResponse>
      );
      const frames = response.data as grafanaData.DataFrame[];
      // The panel's defaults under each field's own configuration, as the
      // host's panel editor puts them (its registry of options is not here).
      const withDefaults = frames
        .filter((f) => f.refId === 'A')
        .map((f) => ({
          ...f,
          fields: f.fields.map((x) => ({ ...x, config: { ...panelFieldConfig.defaults, ...x.config } })),
        }));
      const series = grafanaData.applyFieldOverrides({
        data: withDefaults,
        fieldConfig: panelFieldConfig as any,
        replaceVariables: (v: string) => v,
        theme,
        timeZone: 'utc',
      });
      const eventFrame = frames.find((f) => f.refId === 'B');
      const column = (name: string) => eventFrame?.fields.find((f) => f.name === name);
      const starts = column('start');
      const ends = column('end');
      const events: EventRegion[] = Array.from({ length: eventFrame?.length ?? 0 }, (_, i) => ({
        start: valueAt(starts!.values, i),
        end: valueAt(ends!.values, i),
      }));
      const numbers = series.flatMap((f) => f.fields.filter((x) => x.type === grafanaData.FieldType.number));
      const drawn: PanelDrawn = {
        series: numbers.map((f) => grafanaData.getFieldDisplayName(f)),
        stateColours: numbers.flatMap((f) =>
          (f.config.thresholds?.steps ?? []).map((s) => theme.visualization.getColorByName(s.color))
        ),
        regions: -1,
      };
      const onDrawn = (n: number) => {
        drawn.regions = n;
      };
      // The plot's style sheet, which the host's page carries.
      const sheet = document.createElement('link');
      sheet.rel = 'stylesheet';
      sheet.href = '/public/build/uplot.css';
      await new Promise((resolve, reject) => {
        sheet.onload = resolve;
        sheet.onerror = () => reject(new Error('no style sheet for the plot'));
        document.head.appendChild(sheet);
      });
      // A panel's body: a box of the plot's size.
      const element = document.createElement('section');
      element.id = 'panel';
      Object.assign(element.style, {
        padding: '16px 32px 16px 16px',
        width: '1000px',
        height: '360px',
        boxSizing: 'content-box',
      });
      document.body.appendChild(element);
      const timeRange = { ...range, raw: range } as unknown as grafanaData.TimeRange;
      ReactDOMClient.createRoot(element).render(
        React.createElement(
          ThemeContext.Provider,
          { value: theme },
          React.createElement(grafanaUI.TimeSeries as React.ComponentType<any>, {
            frames: series,
            structureRev: 1,
            width: 1000,
            height: 360,
            timeRange,
            timeZone: 'utc',
            legend: { showLegend: true, displayMode: 'list', placement: 'bottom', calcs: [] },
            options: {},
            // The host's extension point for what a panel draws on the plot.
            children: (config: unknown) => React.createElement(EventRegions, { config, events, drawn: onDrawn }),
          })
        )
      );
      // Until the plot has drawn once.
      for (let i = 0; i < 100 && drawn.regions < 0; i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return drawn;
    };

    page.renderStates = async (from: number, to: number) => {
      if (!document.querySelector('link[href="/public/build/uplot.css"]')) {
        throw new Error("renderPanel first: it puts the plot's style sheet on the page");
      }
      const range = { from: grafanaData.dateTime(from), to: grafanaData.dateTime(to) };
      const target = {
        refId: 'C',
        QueryStyle: 'Trend',
        QueryAsset: 'Feed pump',
        Points: 'Changes',
        StateNames: true,
      } as VelmoQuery;
      const request = {
        ...requestFor(target),
        range: { ...range, raw: range },
      } as unknown as DataQueryRequest<VelmoQuery>;
      const response: DataQueryResponse = await rxjs.lastValueFrom(
        datasource.query(request) as rxjs.Observable<DataQueryResponse>
      );
      // The panels' defaults: colours from thresholds (where a value mapping
      // has a colour, it wins); the chart in steps with whole numbers on its
      // value axis, which the field's display shows by name, from the first
      // state to the last, as one sets a panel up for a state channel.
      const stateDefaults = {
        color: { mode: 'thresholds' },
        decimals: 0,
        min: 0,
        max: 2,
        custom: {
          ...panelFieldConfig.defaults.custom,
          lineInterpolation: 'stepAfter',
          fillOpacity: 30,
          lineWidth: 2,
        },
      };
      const [frame] = grafanaData.applyFieldOverrides({
        data: (response.data as grafanaData.DataFrame[]).map((f) => ({
          ...f,
          fields: f.fields.map((x) => ({ ...x, config: { ...stateDefaults, ...x.config } })),
        })),
        fieldConfig: { defaults: stateDefaults, overrides: [] } as any,
        replaceVariables: (v: string) => v,
        theme,
        timeZone: 'utc',
      });
      const stateField = frame.fields.find((f) => f.type === grafanaData.FieldType.number)!;
      const values = Array.from({ length: frame.length }, (_, i) => valueAt(stateField.values, i) as number);
      const shown = values.map((value) => {
        const d = stateField.display!(value);
        return { value, text: d.text, color: d.color };
      });
      const last = stateField.display!(values[values.length - 1]);
      const drawn: StatesDrawn = { shown, last: { text: last.text, color: last.color }, axisLabels: [] };
      let plotted = false;
      // What the plot wrote on its value axis (uPlot keeps the labels of its last
      // draw; Grafana 9 gives the ticks between whole numbers empty labels).
      function AxisLabels({ config }: { config: any }) {
        React.useLayoutEffect(() => {
          config.addHook('draw', (u: any) => {
            const axis = u.axes.find((a: any) => a.scale !== 'x');
            drawn.axisLabels = (axis?._values ?? []).filter((v: unknown) => v != null && v !== '').map(String);
            plotted = true;
          });
        }, [config]);
        return null;
      }
      const element = document.createElement('section');
      element.id = 'states';
      Object.assign(element.style, { display: 'flex', gap: '16px', padding: '16px', width: 'fit-content' });
      document.body.appendChild(element);
      const timeRange = { ...range, raw: range } as unknown as grafanaData.TimeRange;
      const { BigValue } = grafanaUI as any;
      ReactDOMClient.createRoot(element).render(
        React.createElement(
          ThemeContext.Provider,
          { value: theme },
          React.createElement(BigValue, {
            theme,
            width: 260,
            height: 260,
            value: { ...last, title: grafanaData.getFieldDisplayName(stateField) },
            colorMode: 'background',
            graphMode: 'none',
            justifyMode: 'auto',
            textMode: 'value_and_name',
          }),
          React.createElement(grafanaUI.TimeSeries as React.ComponentType<any>, {
            frames: [frame],
            structureRev: 1,
            width: 700,
            height: 260,
            timeRange,
            timeZone: 'utc',
            legend: { showLegend: true, displayMode: 'list', placement: 'bottom', calcs: [] },
            options: {},
            children: (config: unknown) => React.createElement(AxisLabels, { config }),
          })
        )
      );
      for (let i = 0; i < 100 && !plotted; i++) {
        await new Promise((r) => setTimeout(r, 50));
      }
      return drawn;
    };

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
        ),
        section('variable-editor', React.createElement(VariableHost))
      )
    );
  },
};

window.velmo = page;
