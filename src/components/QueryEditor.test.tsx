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
});
