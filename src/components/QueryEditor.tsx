import React, { ChangeEvent, useEffect } from 'react';
import { AnnotationQuery, QueryEditorProps, SelectableValue } from '@grafana/data';
import { InlineField, InlineFieldRow, InlineSwitch, Input, RadioButtonGroup, Select } from '@grafana/ui';

import type { DataSource } from '../datasource';
import {
  DEFAULT_STYLE,
  EVENTS_STYLE,
  POINTS_ALL,
  POINTS_CHANGES,
  POINTS_FIT,
  PointsChoice,
  pointsChoice,
  TextMember,
  VelmoOptions,
  VelmoQuery,
} from '../types';

// In the dashboard's annotation settings the host also hands over the
// annotation being edited; the variable editor asks for the fields alone.
type Props = QueryEditorProps<DataSource, VelmoQuery, VelmoOptions> & {
  annotation?: AnnotationQuery<VelmoQuery>;
  /** Leave out Points and State names (they change no name and no text). */
  fieldsOnly?: boolean;
};

/** Styles offered in the list; the asset server may know more, so any text may be entered. */
export const STYLE_OPTIONS: Array<SelectableValue<string>> = [
  { label: DEFAULT_STYLE, value: DEFAULT_STYLE, description: 'Time series: one line per channel of the assets' },
  { label: EVENTS_STYLE, value: EVENTS_STYLE, description: 'A list of events with start, end, text and tags' },
];

interface TextFieldInfo {
  member: Exclude<TextMember, 'QueryStyle'>;
  label: string;
  placeholder: string;
  tooltip: string;
}

const TEXT_FIELDS: TextFieldInfo[] = [
  {
    member: 'QueryAsset',
    label: 'Asset',
    placeholder: 'all assets',
    tooltip: 'Which assets: the asset server picks those whose name matches. Dashboard variables such as $asset work.',
  },
  {
    member: 'QueryProperty',
    label: 'Property',
    placeholder: 'every property',
    tooltip: 'Which measured property (channel) of the assets.',
  },
  {
    member: 'QueryText',
    label: 'Text',
    placeholder: 'optional',
    tooltip: 'Free text the asset server filters on, e.g. words in event texts.',
  },
  {
    member: 'QueryContext',
    label: 'Context',
    placeholder: 'optional',
    tooltip: 'Extra context the asset server understands, passed on unchanged.',
  },
];

const LABEL_WIDTH = 10;

/** The choices of Points; the host shows an option's description when the pointer rests on it. */
export const POINTS_OPTIONS: Array<SelectableValue<PointsChoice>> = [
  { label: 'All', value: POINTS_ALL, description: 'Every point the asset server sends' },
  {
    label: 'Fit the panel',
    value: POINTS_FIT,
    description: 'At most four points per pixel column: the same line, far fewer points',
  },
  {
    label: 'State changes only',
    value: POINTS_CHANGES,
    description: 'A point where the value changes, and the last one',
  },
];

const POINTS_HELP =
  'Fit the panel: at most four points per pixel column of the panel (the first, lowest, highest and last in ' +
  "each), which draws the same line; a channel's first and last point are always kept, so Last, Min and Max " +
  'agree with All, a mean may differ. State changes only: a point where the value changes, and the last ' +
  'point: nothing lost for states drawn as steps or in a state timeline.';

const STATE_NAMES_HELP =
  'Meant for channels whose values are states (0, 1, 2 ...): each value shows as the name and colour of its ' +
  'state, so stat, table and state timeline panels show "Tripped" instead of "2". Other values stay numbers.';

/**
 * The query row of a panel, of Explore and of an annotation. Every change
 * goes to the host as a whole new query; the query runs when a field is left
 * or a style or choice is picked. The choices of time series (Points, State
 * names) are stored only once picked: a query without them keeps its JSON.
 */
export function QueryEditor({ query, onChange, onRunQuery, annotation, fieldsOnly }: Props) {
  const defaultStyle = annotation ? EVENTS_STYLE : DEFAULT_STYLE;

  // A query without a style (saved before, or from a host path that skips the
  // data source's defaults) gets the default style once.
  useEffect(() => {
    if (query.QueryStyle === undefined) {
      onChange({ ...query, QueryStyle: defaultStyle });
    }
  }, [query, onChange, defaultStyle]);

  const style = query.QueryStyle ?? defaultStyle;
  const styleValue = STYLE_OPTIONS.find((o) => o.value === style) ?? { label: style, value: style };

  // Picking a style or a choice runs the query at once.
  const onPick = (change: Partial<VelmoQuery>) => {
    onChange({ ...query, ...change });
    onRunQuery();
  };
  const onStyle = (value: string | undefined) => onPick({ QueryStyle: value ?? '' });

  const fields = (
    <InlineFieldRow>
      <InlineField
        label="Style"
        labelWidth={LABEL_WIDTH}
        tooltip='"Events" lists events; any other style asks the asset server for time series. Type a style to use one not listed.'
      >
        {/* eslint-disable-next-line @typescript-eslint/no-deprecated -- Combobox, its successor, is not in Grafana 9.1 */}
        <Select
          inputId={`velmo-style-${query.refId}`}
          width={20}
          options={STYLE_OPTIONS}
          value={styleValue}
          allowCustomValue
          onChange={(v: SelectableValue<string>) => onStyle(v.value)}
          onCreateOption={(v: string) => onStyle(v)}
        />
      </InlineField>
      {TEXT_FIELDS.map((f) => (
        <InlineField key={f.member} label={f.label} labelWidth={LABEL_WIDTH} tooltip={f.tooltip}>
          <Input
            id={`velmo-${f.member}-${query.refId}`}
            width={24}
            placeholder={f.placeholder}
            value={query[f.member] ?? ''}
            onChange={(e: ChangeEvent<HTMLInputElement>) => onChange({ ...query, [f.member]: e.currentTarget.value })}
            onBlur={onRunQuery}
          />
        </InlineField>
      ))}
    </InlineFieldRow>
  );
  // Events are no channels: the choices apply to time series only.
  if (fieldsOnly || style === EVENTS_STYLE) {
    return fields;
  }
  return (
    <>
      {fields}
      <InlineFieldRow>
        <InlineField label="Points" labelWidth={LABEL_WIDTH} tooltip={POINTS_HELP}>
          <RadioButtonGroup
            id={`velmo-Points-${query.refId}`}
            options={POINTS_OPTIONS}
            value={pointsChoice(query.Points)}
            onChange={(v: PointsChoice) => onPick({ Points: v })}
          />
        </InlineField>
        <InlineField label="State names" labelWidth="auto" tooltip={STATE_NAMES_HELP}>
          <InlineSwitch
            id={`velmo-StateNames-${query.refId}`}
            value={query.StateNames === true}
            onChange={(e: React.FormEvent<HTMLInputElement>) => onPick({ StateNames: e.currentTarget.checked })}
          />
        </InlineField>
      </InlineFieldRow>
    </>
  );
}
