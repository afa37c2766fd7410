import {
  AnnotationEventFieldSource,
  AnnotationQuery,
  CoreApp,
  DataSourceInstanceSettings,
  ScopedVars,
  TypedVariableModel,
} from '@grafana/data';
import { setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { DataSource, eventAnnotations } from './datasource';
import { VelmoOptions, VelmoQuery } from './types';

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
        target: { refId: 'Anno', QueryStyle: 'Events', QueryAsset: '', QueryProperty: '', QueryText: '', QueryContext: '' },
        mappings: endMapping,
      },
    ],
    [
      'a target without a style',
      { ...base, target: { refId: 'Anno', QueryAsset: 'Pump' } },
      {
        ...base,
        target: { refId: 'Anno', QueryStyle: 'Events', QueryAsset: 'Pump', QueryProperty: '', QueryText: '', QueryContext: '' },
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
