import { DEFAULT_QUERY, VelmoQuery } from './types';

/** The refId of a variable's query (the host sends the variable's query as it was saved). */
export const VARIABLE_REF_ID = 'variable-query';

/**
 * The query of a dashboard variable as the back end reads it. Grafana 9
 * starts a new query variable with an empty text for a query, and a saved one
 * may lack members: both get the defaults of a panel query.
 */
export function variableQuery(saved: unknown): VelmoQuery {
  const query = saved !== null && typeof saved === 'object' ? (saved as Partial<VelmoQuery>) : {};
  return { ...DEFAULT_QUERY, ...query, refId: query.refId || VARIABLE_REF_ID };
}
