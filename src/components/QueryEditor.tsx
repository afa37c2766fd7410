import React, { ChangeEvent, useEffect } from 'react';
import { AnnotationQuery, QueryEditorProps, SelectableValue } from '@grafana/data';
import { InlineField, InlineFieldRow, Input, Select } from '@grafana/ui';

import type { DataSource } from '../datasource';
import { DEFAULT_STYLE, EVENTS_STYLE, TextMember, VelmoOptions, VelmoQuery } from '../types';

// In the dashboard's annotation settings the host also hands over the
// annotation being edited.
type Props = QueryEditorProps<DataSource, VelmoQuery, VelmoOptions> & {
  annotation?: AnnotationQuery<VelmoQuery>;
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

/**
 * The query row of a panel, of Explore and of an annotation. Every change
 * goes to the host as a whole new query; the query runs when a field is left
 * or a style is picked.
 */
export function QueryEditor({ query, onChange, onRunQuery, annotation }: Props) {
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

  const onStyle = (value: string | undefined) => {
    onChange({ ...query, QueryStyle: value ?? '' });
    onRunQuery();
  };

  return (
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
}
