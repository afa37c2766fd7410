import { ArrayVector, DataFrame, Field } from '@grafana/data';

/**
 * The values of a field as an array. Grafana 10 and later keep them in
 * arrays; Grafana 9 in vectors with get() and toArray().
 */
export function fieldValues(field: Field): unknown[] {
  const values: unknown = field.values;
  if (Array.isArray(values)) {
    return values;
  }
  return (values as { toArray(): unknown[] }).toArray();
}

/**
 * The field with new values, kept in the kind of container the host uses
 * (an array, or a vector on Grafana 9), so the host's own code can read it.
 */
export function withValues(field: Field, values: unknown[]): Field {
  // eslint-disable-next-line @typescript-eslint/no-deprecated -- the vectors are what Grafana 9 reads
  const kept: unknown = Array.isArray(field.values) ? values : new ArrayVector(values as never);
  return { ...field, values: kept as Field['values'] };
}

/** A copy of the frame with other fields; the row count is kept. */
export function withFields(frame: DataFrame, fields: Field[]): DataFrame {
  return { ...frame, fields, length: frame.length };
}
