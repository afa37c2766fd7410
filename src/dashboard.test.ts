/// <reference types="node" />
import { existsSync, readFileSync } from 'fs';
import path from 'path';
import { AnnotationQuery } from '@grafana/data';

import { eventAnnotations } from './datasource';
import { POINTS_CHANGES, POINTS_FIT, pointsChoice, TEXT_MEMBERS, VelmoQuery } from './types';

// The example dashboards plugin.json lists, read as the host's import reads them.
const manifest = JSON.parse(readFileSync(path.join(__dirname, 'plugin.json'), 'utf8'));
const includes: Array<{ type: string; name: string; path: string }> = manifest.includes ?? [];
const dashboards = includes
  .filter((i) => i.type === 'dashboard')
  .map((i) => ({ ...i, file: path.join(__dirname, i.path) }));

const OUR_REF = { type: manifest.id, uid: '${DS_VELMO}' };
const BUILT_IN_REF = { type: 'grafana', uid: '-- Grafana --' };

/** Every object in the dashboard that names a data source. */
function dataSourceRefs(node: unknown, at = '$', out: Array<[string, unknown]> = []) {
  if (node && typeof node === 'object') {
    for (const [k, v] of Object.entries(node)) {
      if (k === 'datasource') {
        out.push([`${at}.datasource`, v]);
      } else {
        dataSourceRefs(v, `${at}.${k}`, out);
      }
    }
  }
  return out;
}

// The channels of the demo asset server (tools/demo-asset-server), and the
// assets they belong to: what its asset filter matches.
const DEMO_CHANNELS: Array<[string, string]> = [
  ['Boiler 1 temperature', 'Boiler 1'],
  ['Pump station 2 pressure', 'Pump station 2'],
  ['Flow meter 3 flow', 'Flow meter 3'],
  ['Main meter energy', 'Main meter'],
  ['Feed pump 4 state', 'Feed pump 4'],
];

describe('the example dashboard', () => {
  it('is listed in plugin.json and lies where the host looks for it', () => {
    expect(dashboards.map((d) => d.path)).toEqual(['dashboards/overview.json']);
    for (const d of dashboards) {
      expect(existsSync(d.file)).toBe(true);
    }
  });

  describe.each(dashboards)('$path', ({ file }) => {
    const dash = JSON.parse(readFileSync(file, 'utf8'));
    const queries: VelmoQuery[] = [
      ...dash.panels.flatMap((p: { targets?: VelmoQuery[] }) => p.targets ?? []),
      ...dash.annotations.list
        .filter((a: { builtIn?: number }) => !a.builtIn)
        .map((a: { target: VelmoQuery }) => a.target),
      ...dash.templating.list
        .filter((v: { type: string }) => v.type === 'query')
        .map((v: { query: VelmoQuery }) => v.query),
    ];

    it('asks for this data source on import, and uses it everywhere', () => {
      expect(dash.__inputs).toEqual([
        expect.objectContaining({ name: 'DS_VELMO', type: 'datasource', pluginId: manifest.id }),
      ]);
      const refs = dataSourceRefs(dash);
      expect(refs.length).toBeGreaterThan(queries.length);
      for (const [at, ref] of refs) {
        expect([at, ref]).toEqual([at, at === '$.annotations.list.0.datasource' ? BUILT_IN_REF : OUR_REF]);
      }
    });

    it('holds queries with exactly the members a panel query sends', () => {
      expect(queries.length).toBe(6);
      for (const q of queries) {
        const { refId, datasource: _ds, Points, StateNames, ...model } = q;
        expect(refId).toBeTruthy();
        expect(Object.keys(model).sort()).toEqual([...TEXT_MEMBERS].sort());
        expect(['Trend', 'Events']).toContain(q.QueryStyle);
        // The choices as the editor writes them, where a query has them.
        if (Points !== undefined) {
          expect(pointsChoice(Points)).toBe(Points);
        }
        expect([undefined, true, false]).toContain(StateNames);
      }
    });

    it('shows the events as regions, as a stored annotation is prepared', () => {
      const anno = dash.annotations.list.find((a: { builtIn?: number }) => !a.builtIn) as AnnotationQuery<VelmoQuery>;
      expect(anno.target?.QueryStyle).toBe('Events');
      expect(eventAnnotations.prepareAnnotation!(anno)).toBe(anno);
    });

    it('colours trends and states by the thresholds of the data source', () => {
      const byType = (type: string) => dash.panels.filter((p: { type: string }) => p.type === type);
      for (const p of [...byType('timeseries'), ...byType('state-timeline')]) {
        expect(p.fieldConfig.defaults.color.mode).toBe('thresholds');
        // Only a base colour of its own: the states come with each channel.
        expect(p.fieldConfig.defaults.thresholds.steps).toHaveLength(1);
      }
    });

    it('picks channels with a query variable whose regex gives each channel its asset', () => {
      const variable = dash.templating.list.find((v: { name: string }) => v.name === 'channel');
      expect(variable).toMatchObject({ type: 'query', multi: true, includeAll: true, datasource: OUR_REF });
      // The host's reading of a variable regex with named groups "text" and "value".
      const regex = new RegExp(variable.regex.slice(1, variable.regex.lastIndexOf('/')));
      const picked = DEMO_CHANNELS.map(([channel]) => regex.exec(channel)?.groups);
      expect(picked).toEqual(DEMO_CHANNELS.map(([text, value]) => ({ text, value })));
      const repeated = dash.panels.filter((p: { repeat?: string }) => p.repeat === 'channel');
      expect(repeated).toHaveLength(2);
      for (const p of repeated) {
        expect(p.targets[0].QueryAsset).toBe('$channel');
      }
    });

    it('asks its state timeline for state changes by name, and a trend over a long range to fit the panel', () => {
      const timeline = dash.panels.find((p: { type: string }) => p.type === 'state-timeline');
      expect(timeline.targets[0]).toMatchObject({ Points: POINTS_CHANGES, StateNames: true });
      const fitted = dash.panels.filter(
        (p: { type: string; targets: VelmoQuery[] }) => p.type === 'timeseries' && p.targets[0].Points === POINTS_FIT
      );
      expect(fitted.map((p: { timeFrom?: string }) => p.timeFrom)).toEqual(['30d']);
    });

    it('has a panel queried as an alert rule queries: no dashboard variables, a fixed range', () => {
      const stat = dash.panels.find((p: { type: string }) => p.type === 'stat');
      expect(stat.timeFrom).toBe('15m');
      expect(JSON.stringify(stat.targets)).not.toMatch(/\$(?!\{DS_VELMO\})/);
      expect(stat.options.reduceOptions.calcs).toEqual(['lastNotNull']);
    });
  });
});
