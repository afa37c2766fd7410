import { Observable } from 'rxjs';
import { map } from 'rxjs/operators';
import {
  CustomVariableSupport,
  DataFrame,
  DataQueryRequest,
  DataQueryResponse,
  FieldType,
  MetricFindValue,
} from '@grafana/data';

import { VariableQueryEditor } from './components/VariableQueryEditor';
import type { DataSource } from './datasource';
import { fieldValues } from './frames';
import { VelmoQuery } from './types';
import { variableQuery } from './variableQuery';

/** The channel a value field holds: the name the back end gives for display, else the field's name. */
function channelName(field: DataFrame['fields'][number]): string {
  return field.config?.displayNameFromDS || field.name;
}

/**
 * The options a variable gets from the frames of its query: the event texts
 * of an event list (a frame with a text field "text"), the channel names of
 * time series (every number field). In reply order, each once, empty ones
 * left out; the host applies the variable's regex and sort afterwards.
 */
export function framesToOptions(frames: DataFrame[]): MetricFindValue[] {
  const seen = new Set<string>();
  const options: MetricFindValue[] = [];
  const add = (text: unknown) => {
    if (typeof text === 'string' && text !== '' && !seen.has(text)) {
      seen.add(text);
      options.push({ text, value: text });
    }
  };
  for (const frame of frames) {
    const texts = frame.fields.find((f) => f.name === 'text' && f.type === FieldType.string);
    if (texts) {
      fieldValues(texts).forEach(add);
      continue;
    }
    for (const field of frame.fields) {
      if (field.type === FieldType.number) {
        add(channelName(field));
      }
    }
  }
  return options;
}

/**
 * Query variables: the same query as a panel's goes to the back end, and its
 * frames become the options.
 */
export class VelmoVariableSupport extends CustomVariableSupport<DataSource, VelmoQuery> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: DataSource) {
    super();
    // Some hosts hand the method on without its object.
    this.query = this.query.bind(this);
  }

  getDefaultQuery(): Partial<VelmoQuery> {
    return variableQuery(undefined);
  }

  query(request: DataQueryRequest<VelmoQuery>): Observable<DataQueryResponse> {
    const targets = request.targets.map(variableQuery);
    return this.datasource
      .query({ ...request, targets })
      .pipe(map((response) => ({ ...response, data: framesToOptions(response.data ?? []) })));
  }
}
