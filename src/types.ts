import type { DataSourceJsonData } from '@grafana/data';
import type { DataQuery } from '@grafana/schema';

/**
 * One panel query as the back end reads it. The member names are the ones
 * the executable and the asset server use on the wire, upper camel case
 * included; the host adds refId, intervalMs and maxDataPoints itself.
 */
export interface VelmoQuery extends DataQuery {
  /** "Events" for an event list; any other style asks for time series. */
  QueryStyle?: string;
  /** Which assets: the asset server picks those whose name matches. */
  QueryAsset?: string;
  /** Which property (channel) of the assets. */
  QueryProperty?: string;
  /** Free text the asset server filters on, e.g. for events. */
  QueryText?: string;
  /** Extra context the asset server understands. */
  QueryContext?: string;
  /**
   * Which points of each channel the back end keeps (never sent to the asset
   * server): "All" (also when absent or unknown), "Fit" or "Changes".
   */
  Points?: string;
  /** Give channels with named states value mappings to those names. */
  StateNames?: boolean;
}

/** The members of a query that hold text and may use dashboard variables. */
export const TEXT_MEMBERS = ['QueryStyle', 'QueryProperty', 'QueryText', 'QueryAsset', 'QueryContext'] as const;
export type TextMember = (typeof TEXT_MEMBERS)[number];

/** The one style the back end treats specially: the reply is a list of events. */
export const EVENTS_STYLE = 'Events';
/** The time-series style a new panel query starts with. */
export const DEFAULT_STYLE = 'Trend';

/** The choices of Points, as the query model stores them. */
export const POINTS_ALL = 'All';
export const POINTS_FIT = 'Fit';
export const POINTS_CHANGES = 'Changes';
export type PointsChoice = typeof POINTS_ALL | typeof POINTS_FIT | typeof POINTS_CHANGES;

/**
 * The choice a stored Points value stands for, read as the back end reads
 * it: without regard to letter case, anything else (or nothing) being All.
 */
export function pointsChoice(points: unknown): PointsChoice {
  const lower = typeof points === 'string' ? points.toLowerCase() : '';
  if (lower === 'fit') {
    return POINTS_FIT;
  }
  return lower === 'changes' ? POINTS_CHANGES : POINTS_ALL;
}

export const DEFAULT_QUERY: Partial<VelmoQuery> = {
  QueryStyle: DEFAULT_STYLE,
  QueryAsset: '',
  QueryProperty: '',
  QueryText: '',
  QueryContext: '',
};

export const DEFAULT_ANNOTATION_QUERY: Partial<VelmoQuery> = {
  ...DEFAULT_QUERY,
  QueryStyle: EVENTS_STYLE,
};

/**
 * Settings kept in jsonData, under the names the host uses for every HTTP
 * data source, so provisioning files written for others work here too.
 */
export interface VelmoOptions extends DataSourceJsonData {
  /** Verify the asset server against the CA certificate in tlsCACert. */
  tlsAuthWithCACert?: boolean;
  /** Do not verify the asset server's certificate at all. */
  tlsSkipVerify?: boolean;
  /** Present the client certificate in tlsClientCert/tlsClientKey. */
  tlsAuth?: boolean;
  /** Verify the asset server's certificate against this name instead of the URL's host. */
  serverName?: string;
  /** Seconds the whole exchange may take; empty or 0 for 60 (text as typed when it is no number). */
  timeout?: number | string;
  /** Forward the signed-in user's Authorization and X-Id-Token headers. */
  oauthPassThru?: boolean;
  /** Write the diagnostic dump files; on unless false. */
  diagnosticDumps?: boolean;
  /** Custom header names, numbered from 1; each value is httpHeaderValue<n>. */
  [name: `httpHeaderName${number}`]: string | undefined;
}

/** Settings the host stores encrypted and never sends back to the browser. */
export interface VelmoSecureOptions {
  basicAuthPassword?: string;
  tlsCACert?: string;
  tlsClientCert?: string;
  tlsClientKey?: string;
  [value: `httpHeaderValue${number}`]: string | undefined;
}
