import { lastValueFrom, of } from 'rxjs';
import {
  AnnotationEventFieldSource,
  AnnotationQuery,
  CoreApp,
  DataQueryRequest,
  DataSourceInstanceSettings,
  dateTime,
  ScopedVars,
  TypedVariableModel,
} from '@grafana/data';
import { BackendSrv, BackendSrvRequest, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { DataSource, eventAnnotations } from './datasource';
import { VelmoOptions, VelmoQuery } from './types';
import { VelmoVariableSupport } from './variables';

/** Replaces $name and ${name}: scoped variables first, then the dashboard's. */
class FakeTemplateSrv implements Partial<TemplateSrv> {
  constructor(private readonly dashboard: Record<string, string>) {}
  replace(target?: string, scopedVars?: ScopedVars): string {
    return (target ?? '').replace(/\$\{(\w+)\}|\$(\w+)/g, (whole, braced, plain) => {
      const name = braced ?? plain;
      const scoped = scopedVars?.[name];
      if (scoped) {
        return String(scoped.value);
      }
      return this.dashboard[name] ?? whole;
    });
  }
  getVariables(): TypedVariableModel[] {
    return [];
  }
}

function dataSource(): DataSource {
  return new DataSource({
    // eslint-disable-next-line @typescript-eslint/no-deprecated -- still part of the settings every host hands over
    id: 1,
    uid: 'velmo',
    type: 'kestrova-velmobinary-datasource',
    name: 'Velmo',
    jsonData: {},
    access: 'proxy',
    meta: {} as DataSourceInstanceSettings['meta'],
    readOnly: false,
  } as DataSourceInstanceSettings<VelmoOptions>);
}

describe('DataSource.applyTemplateVariables', () => {
  beforeAll(() => {
    setTemplateSrv(new FakeTemplateSrv({ asset: 'Boiler', site: 'north', style: 'Events' }) as unknown as TemplateSrv);
  });

  it.each([
    [
      'dashboard variables in every text member',
      {
        refId: 'A',
        QueryStyle: '$style',
        QueryAsset: '$asset',
        QueryProperty: 'Temp of ${asset}',
        QueryText: 'at $site',
        QueryContext: 'site=$site',
      },
      {},
      {
        refId: 'A',
        QueryStyle: 'Events',
        QueryAsset: 'Boiler',
        QueryProperty: 'Temp of Boiler',
        QueryText: 'at north',
        QueryContext: 'site=north',
      },
    ],
    [
      'scoped variables before dashboard ones (repeated panels)',
      { refId: 'A', QueryStyle: 'Trend', QueryAsset: '$asset' },
      { asset: { text: 'Pump 2', value: 'Pump 2' } },
      { refId: 'A', QueryStyle: 'Trend', QueryAsset: 'Pump 2' },
    ],
    [
      'text without variables and missing members as they are',
      { refId: 'B', QueryStyle: 'Trend', QueryAsset: 'Flow meter', hide: false },
      {},
      { refId: 'B', QueryStyle: 'Trend', QueryAsset: 'Flow meter', hide: false },
    ],
    [
      'other members untouched',
      { refId: '$asset', QueryStyle: 'Trend', datasource: { uid: 'velmo' } },
      {},
      { refId: '$asset', QueryStyle: 'Trend', datasource: { uid: 'velmo' } },
    ],
  ])('replaces %s', (_name, query, scopedVars, want) => {
    expect(dataSource().applyTemplateVariables(query as VelmoQuery, scopedVars as ScopedVars)).toEqual(want);
  });
});

describe('DataSource.filterQuery', () => {
  it.each([
    [{ refId: 'A' }, true],
    [{ refId: 'A', hide: false }, true],
    [{ refId: 'A', hide: true }, false],
  ])('%p is sent: %p', (query, sent) => {
    expect(dataSource().filterQuery(query as VelmoQuery)).toBe(sent);
  });
});

describe('DataSource defaults', () => {
  it.each([
    ['a panel query', () => dataSource().getDefaultQuery(CoreApp.Dashboard), 'Trend'],
    ['an annotation query', () => eventAnnotations.getDefaultQuery!(), 'Events'],
  ])('%s starts with the style %s', (_name, defaults, style) => {
    expect(defaults().QueryStyle).toBe(style);
  });

  it('offers annotations', () => {
    expect(dataSource().annotations).toBe(eventAnnotations);
  });
});

describe('eventAnnotations.prepareAnnotation', () => {
  const endMapping = { timeEnd: { source: AnnotationEventFieldSource.Field, value: 'end' } };
  const base = { name: 'Alarms', enable: true, iconColor: 'red' };

  it.each([
    [
      'a new annotation',
      { ...base },
      {
        ...base,
        target: {
          refId: 'Anno',
          QueryStyle: 'Events',
          QueryAsset: '',
          QueryProperty: '',
          QueryText: '',
          QueryContext: '',
        },
        mappings: endMapping,
      },
    ],
    [
      'a target without a style',
      { ...base, target: { refId: 'Anno', QueryAsset: 'Pump' } },
      {
        ...base,
        target: {
          refId: 'Anno',
          QueryStyle: 'Events',
          QueryAsset: 'Pump',
          QueryProperty: '',
          QueryText: '',
          QueryContext: '',
        },
        mappings: endMapping,
      },
    ],
    [
      'a chosen style and mappings of the user',
      {
        ...base,
        target: { refId: 'Anno', QueryStyle: 'Trend' },
        mappings: { text: { source: AnnotationEventFieldSource.Text, value: 'fixed' } },
      },
      {
        ...base,
        target: { refId: 'Anno', QueryStyle: 'Trend' },
        mappings: { text: { source: AnnotationEventFieldSource.Text, value: 'fixed' }, ...endMapping },
      },
    ],
  ])('completes %s', (_name, saved, want) => {
    expect(eventAnnotations.prepareAnnotation!(saved as AnnotationQuery<VelmoQuery>)).toEqual(want);
  });

  it('returns a complete annotation itself, so the host sees no change', () => {
    const done = { ...base, target: { refId: 'Anno', QueryStyle: 'Events' }, mappings: { timeEnd: { value: 'stop' } } };
    expect(eventAnnotations.prepareAnnotation!(done as AnnotationQuery<VelmoQuery>)).toBe(done);
  });
});

/**
 * The host's /api/ds/query answered with the frames the back end sends, in
 * the host's JSON form; the bodies posted are kept.
 */
function answerWith(frames: object[], error?: string) {
  const posted: any[] = [];
  setBackendSrv({
    fetch: (options: BackendSrvRequest) => {
      posted.push(options.data);
      const refId = options.data.queries[0].refId;
      const result = error ? { status: 502, error, errorSource: 'downstream' } : { status: 200, frames };
      return of({ data: { results: { [refId]: result } }, status: 200, ok: true });
    },
  } as unknown as BackendSrv);
  return posted;
}

const channelFrame = (target: string, values: number[]) => ({
  schema: {
    name: 'results',
    fields: [
      { name: 'time', type: 'time', typeInfo: { frame: 'time.Time' } },
      {
        name: target,
        type: 'number',
        typeInfo: { frame: 'float64' },
        labels: { channel: target },
        config: { displayNameFromDS: target, unit: 'celsius' },
      },
    ],
  },
  data: { values: [values.map((_, i) => 1000 * i), values] },
});

const eventFrame = (texts: string[], tags: string[]) => ({
  schema: {
    name: 'results',
    fields: [
      ...['time', 'start', 'end'].map((name) => ({ name, type: 'time', typeInfo: { frame: 'time.Time' } })),
      { name: 'text', type: 'string', typeInfo: { frame: 'string' } },
      { name: 'tags', type: 'string', typeInfo: { frame: 'string' } },
    ],
  },
  data: { values: [...[0, 1, 2].map(() => texts.map((_, i) => 1000 * i)), texts, tags] },
});

/** Runs a dashboard variable's query as the host does: the method taken off its object. */
function runVariable(saved: unknown) {
  const { query } = dataSource().variables as VelmoVariableSupport;
  return lastValueFrom(query(request(saved as object)));
}

function request(target: object, scopedVars: ScopedVars = {}): DataQueryRequest<VelmoQuery> {
  const to = dateTime(1700000000000);
  const from = dateTime(1699996400000);
  return {
    requestId: 'Q1',
    app: CoreApp.Dashboard,
    timezone: 'utc',
    range: { from, to, raw: { from, to } },
    interval: '1m',
    intervalMs: 60000,
    scopedVars,
    startTime: 0,
    targets: [target as VelmoQuery],
  };
}

describe('variable support', () => {
  beforeAll(() => {
    setTemplateSrv(new FakeTemplateSrv({ asset: 'Boiler' }) as unknown as TemplateSrv);
  });

  it.each([
    [
      'channel names for time series',
      { refId: 'variable-query', QueryStyle: 'Trend', QueryAsset: '$asset' },
      [
        channelFrame('Boiler 1 temperature', [61.5]),
        channelFrame('Main meter energy', []),
        channelFrame('Boiler 1 temperature', [2]),
      ],
      ['Boiler 1 temperature', 'Main meter energy'],
    ],
    [
      'event texts for events',
      { QueryStyle: 'Events', QueryAsset: '$asset' },
      [eventFrame(['Boiler 1 High', 'Boiler 1 Warm', 'Boiler 1 High'], ['a', 'b', 'c'])],
      ['Boiler 1 High', 'Boiler 1 Warm'],
    ],
  ])('gives %s, sending the query members as a panel does', async (_name, saved, frames, want) => {
    const posted = answerWith(frames);
    const response = await runVariable(saved);
    expect(response.data.map((o: { text: string }) => o.text)).toEqual(want);
    expect(response.data.every((o: { text: string; value: string }) => o.text === o.value)).toBe(true);
    const sent = posted[0].queries[0];
    expect(
      Object.keys(sent)
        .filter((k) => k.startsWith('Query'))
        .sort()
    ).toEqual(['QueryAsset', 'QueryContext', 'QueryProperty', 'QueryStyle', 'QueryText']);
    expect(sent.QueryAsset).toBe('Boiler');
    expect(posted[0].from).toBe('1699996400000');
  });

  it('fills in the empty query of a new variable and keeps a failure', async () => {
    const posted = answerWith([], 'asset server unreachable');
    const response = await runVariable('');
    expect(posted[0].queries[0]).toMatchObject({ refId: 'variable-query', QueryStyle: 'Trend', QueryAsset: '' });
    expect(response.data).toEqual([]);
    // eslint-disable-next-line @typescript-eslint/no-deprecated -- the member hosts before Grafana 10 read
    expect(response.error?.message).toContain('asset server unreachable');
  });
});

describe('DataSource.query of events', () => {
  const target = { refId: 'Anno', QueryStyle: 'Events', QueryAsset: '' };
  const tagsOf = (response: any) => response.data[0].fields.find((f: { name: string }) => f.name === 'tags').values;

  it.each([
    [
      'an annotation query gets tidy tags',
      { __annotation: { text: 'Alarms', value: { name: 'Alarms', enable: true, iconColor: 'red' } } },
      ['alarm,boiler', null],
    ],
    ['a panel query keeps the tags as sent', {}, ['alarm, boiler', '']],
  ])('%s', async (_name, scopedVars, want) => {
    answerWith([eventFrame(['a', 'b'], ['alarm, boiler', ''])]);
    const response = await lastValueFrom(dataSource().query(request(target, scopedVars as ScopedVars)));
    expect(tagsOf(response)).toEqual(want);
  });
});
