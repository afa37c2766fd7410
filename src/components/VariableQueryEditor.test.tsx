import React from 'react';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';

import { DataSource } from '../datasource';
import { VelmoQuery } from '../types';
import { VariableQueryEditor } from './VariableQueryEditor';

/** Renders the editor as the host's variable settings do: every change handed over runs the variable's query. */
function renderEditor(saved: unknown) {
  const onChange = jest.fn();
  render(
    <VariableQueryEditor
      datasource={{} as DataSource}
      query={saved as VelmoQuery}
      onChange={onChange}
      onRunQuery={() => {}}
    />
  );
  return onChange;
}

const defaults = { QueryStyle: 'Trend', QueryAsset: '', QueryProperty: '', QueryText: '', QueryContext: '' };

describe('VariableQueryEditor', () => {
  it('says what becomes the options', () => {
    renderEditor('');
    expect(screen.getByText(/channel names of the time series/)).toBeInTheDocument();
    expect(screen.getByText(/for the style Events the event texts/)).toBeInTheDocument();
    expect(screen.getByText(/Regex and Sort apply afterwards/)).toBeInTheDocument();
  });

  it('offers neither Points nor State names: they change no channel name and no event text', () => {
    renderEditor({ refId: 'V', QueryStyle: 'Trend' });
    expect(screen.getByLabelText('Asset')).toBeInTheDocument();
    expect(screen.queryByText('Points')).not.toBeInTheDocument();
    expect(screen.queryByText('State names')).not.toBeInTheDocument();
  });

  it.each([
    ['Asset', 'QueryAsset', 'Boiler'],
    ['Property', 'QueryProperty', 'Temperature'],
    ['Text', 'QueryText', 'alarm'],
    ['Context', 'QueryContext', 'site=north'],
  ])('hands over %s as %s once the field is left, not while typing', async (label, member, value) => {
    const onChange = renderEditor('');
    await userEvent.type(screen.getByLabelText(label), value);
    expect(onChange).not.toHaveBeenCalled();
    await userEvent.tab();
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenLastCalledWith({ ...defaults, refId: 'variable-query', [member]: value });
  });

  it.each([
    ['a listed style', 'Events'],
    ['a style of its own', 'Hourly mean'],
  ])('hands over %s at once, with what was typed before', async (_name, style) => {
    const onChange = renderEditor({ refId: 'V', QueryStyle: 'Trend', QueryAsset: 'Pump' });
    await userEvent.type(screen.getByLabelText('Property'), 'Pressure');
    await userEvent.click(screen.getByRole('combobox'));
    await userEvent.type(screen.getByRole('combobox'), `${style}{Enter}`);
    expect(onChange).toHaveBeenLastCalledWith({
      ...defaults,
      refId: 'V',
      QueryStyle: style,
      QueryAsset: 'Pump',
      QueryProperty: 'Pressure',
    });
  });

  it('shows a saved query as it is', () => {
    renderEditor({ refId: 'V', QueryStyle: 'Events', QueryAsset: 'Boiler', QueryText: 'High' });
    expect(screen.getByText('Events')).toBeInTheDocument();
    expect(screen.getByLabelText('Asset')).toHaveValue('Boiler');
    expect(screen.getByLabelText('Text')).toHaveValue('High');
  });
});
