import { DataSourceSettings } from '@grafana/data';

import { VelmoOptions, VelmoSecureOptions } from '../types';

type Settings = DataSourceSettings<VelmoOptions, VelmoSecureOptions>;

/** One custom header row: its name, and its value unless the host keeps it encrypted. */
export interface HeaderRow {
  name: string;
  value: string;
  /** The value is stored by the host and not known here. */
  configured: boolean;
}

const nameKey = (n: number) => `httpHeaderName${n}` as const;
const valueKey = (n: number) => `httpHeaderValue${n}` as const;

/** The rows as the back end reads them: numbered from 1, up to the first missing name. */
export function readHeaderRows(options: Settings): HeaderRow[] {
  const rows: HeaderRow[] = [];
  for (let n = 1; options.jsonData?.[nameKey(n)] !== undefined; n++) {
    rows.push({
      name: options.jsonData[nameKey(n)] ?? '',
      value: options.secureJsonData?.[valueKey(n)] ?? '',
      configured: Boolean(options.secureJsonFields?.[valueKey(n)]),
    });
  }
  return rows;
}

/**
 * Writes rows back under httpHeaderName<n>/httpHeaderValue<n>, numbered from 1
 * again, and clears the numbers past the last row. A stored value cannot move
 * to another number (the browser never sees it), so a stored row that moves
 * comes back empty, to be entered again.
 */
export function writeHeaderRows(options: Settings, rows: HeaderRow[], before: number): Settings {
  const jsonData: VelmoOptions = { ...options.jsonData };
  const secureJsonData: VelmoSecureOptions = { ...options.secureJsonData };
  const secureJsonFields: Record<string, boolean> = { ...options.secureJsonFields };
  rows.forEach((row, i) => {
    const n = i + 1;
    jsonData[nameKey(n)] = row.name;
    if (row.configured) {
      secureJsonFields[valueKey(n)] = true;
      delete secureJsonData[valueKey(n)];
    } else {
      secureJsonFields[valueKey(n)] = false;
      secureJsonData[valueKey(n)] = row.value;
    }
  });
  for (let n = rows.length + 1; n <= before; n++) {
    delete jsonData[nameKey(n)];
    secureJsonFields[valueKey(n)] = false;
    secureJsonData[valueKey(n)] = '';
  }
  return { ...options, jsonData, secureJsonData, secureJsonFields };
}

/** The rows without row `index`; stored rows after it lose their value (see writeHeaderRows). */
export function removeHeaderRow(rows: HeaderRow[], index: number): HeaderRow[] {
  return rows
    .filter((_, i) => i !== index)
    .map((row, i) => (i >= index && row.configured ? { ...row, configured: false, value: '' } : row));
}
