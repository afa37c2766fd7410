import React, { useState } from 'react';
import { AnnotationQuery } from '@grafana/data';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';

import { DataSource } from '../datasource';
import { VelmoQuery } from '../types';
import { QueryEditor } from './QueryEditor';

/** Renders the editor as the host does: it keeps the query and counts the runs. */
function renderEditor(initial: VelmoQuery, annotation?: AnnotationQuery<VelmoQuery>) {
  const changes: VelmoQuery[] = [];
  const onRunQuery = jest.fn();
  function Host() {
    const [query, setQuery] = useState(initial);
    return (
      <QueryEditor
        datasource={{} as DataSource}
        query={query}
        annotation={annotation}
        onChange={(q) => {
          changes.push(q);
          setQuery(q);
        }}
        onRunQuery={onRunQuery}
      />
    );
  }
  render(<Host />);
  return { last: () => changes[changes.length - 1], changes, onRunQuery };
}

const styleBox = () => screen.getByRole('combobox');

describe('QueryEditor', () => {
  it.each([
    ['a panel query', 'Trend', undefined],
    ['an annotation query', 'Events', { name: 'events', enable: true, iconColor: 'red' }],
  ])('gives %s without a style the style %s, without running it', (_name, style, annotation) => {
    const { last, onRunQuery } = renderEditor({ refId: 'A' }, annotation as AnnotationQuery<VelmoQuery> | undefined);
    expect(last()).toEqual({ refId: 'A', QueryStyle: style });
    expect(screen.getByText(style)).toBeInTheDocument();
    expect(onRunQuery).not.toHaveBeenCalled();
  });

  it('keeps a style it does not list', () => {
    const { changes } = renderEditor({ refId: 'A', QueryStyle: 'Hourly' });
    expect(changes).toHaveLength(0);
    expect(screen.getByText('Hourly')).toBeInTheDocument();
  });

  it.each([
    ['Asset', 'QueryAsset', 'Boiler 1'],
    ['Property', 'QueryProperty', 'Temperature'],
    ['Text', 'QueryText', 'alarm'],
    ['Context', 'QueryContext', 'site=north'],
  ])('writes %s as %s and runs the query when the field is left', async (label, member, value) => {
    const { last, onRunQuery } = renderEditor({ refId: 'B', QueryStyle: 'Trend' });
    await userEvent.type(screen.getByLabelText(label), value);
    expect(last()).toEqual({ refId: 'B', QueryStyle: 'Trend', [member]: value });
    expect(onRunQuery).not.toHaveBeenCalled();
    await userEvent.tab();
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a listed style', 'Events', 'Events'],
    ['a style of its own', 'Daily avg', 'Daily avg'],
  ])('writes %s and runs the query at once', async (_name, typed, style) => {
    const { last, onRunQuery } = renderEditor({ refId: 'A', QueryStyle: 'Trend', QueryAsset: 'Pump' });
    await userEvent.click(styleBox());
    await userEvent.type(styleBox(), `${typed}{Enter}`);
    expect(last()).toEqual({ refId: 'A', QueryStyle: style, QueryAsset: 'Pump' });
    expect(onRunQuery).toHaveBeenCalledTimes(1);
  });

  describe('Points and State names', () => {
    const points = (label: string) => screen.getByRole('radio', { name: label });

    it('shows a query without them as All and off, and leaves it as it is', () => {
      const { changes } = renderEditor({ refId: 'A', QueryStyle: 'Trend', QueryAsset: 'Pump' });
      expect(points('All')).toBeChecked();
      expect(screen.getByLabelText('State names')).not.toBeChecked();
      expect(changes).toHaveLength(0);
    });

    it.each([
      ['Fit', 'Fit the panel'],
      ['fit', 'Fit the panel'],
      ['CHANGES', 'State changes only'],
      ['All', 'All'],
      ['Daily', 'All'],
    ])('shows Points %j as %s, as the back end reads it', (stored, label) => {
      renderEditor({ refId: 'A', QueryStyle: 'Trend', Points: stored, StateNames: true });
      expect(points(label)).toBeChecked();
      expect(screen.getByLabelText('State names')).toBeChecked();
    });

    it.each([
      ['Fit the panel', 'All', 'Fit'],
      ['State changes only', 'Fit', 'Changes'],
      ['All', 'Changes', 'All'],
    ])('writes %s (after %s) as Points %j and runs the query at once', async (label, before, value) => {
      const { last, onRunQuery } = renderEditor({
        refId: 'A',
        QueryStyle: 'Trend',
        QueryAsset: 'Pump',
        Points: before,
      });
      await userEvent.click(screen.getByText(label));
      expect(last()).toEqual({ refId: 'A', QueryStyle: 'Trend', QueryAsset: 'Pump', Points: value });
      expect(onRunQuery).toHaveBeenCalledTimes(1);
    });

    it('switches State names on and off, running the query each time', async () => {
      const { changes, onRunQuery } = renderEditor({ refId: 'A', QueryStyle: 'Trend' });
      await userEvent.click(screen.getByLabelText('State names'));
      await userEvent.click(screen.getByLabelText('State names'));
      expect(changes).toEqual([
        { refId: 'A', QueryStyle: 'Trend', StateNames: true },
        { refId: 'A', QueryStyle: 'Trend', StateNames: false },
      ]);
      expect(onRunQuery).toHaveBeenCalledTimes(2);
    });

    it.each([
      ['an event query', { refId: 'A', QueryStyle: 'Events' }, undefined],
      ['an annotation', { refId: 'Anno' }, { name: 'events', enable: true, iconColor: 'red' }],
    ])('are not offered for %s: events are no channels', (_name, query, annotation) => {
      renderEditor(query, annotation as AnnotationQuery<VelmoQuery> | undefined);
      expect(screen.queryByText('Points')).not.toBeInTheDocument();
      expect(screen.queryByText('State names')).not.toBeInTheDocument();
    });
  });
});
