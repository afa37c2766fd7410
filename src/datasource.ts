import { Observable } from 'rxjs';
import { map } from 'rxjs/operators';
import {
  AnnotationEventFieldSource,
  AnnotationQuery,
  AnnotationSupport,
  CoreApp,
  DataQueryRequest,
  DataQueryResponse,
  DataSourceInstanceSettings,
  ScopedVars,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';

import { tidyAnnotationTags } from './tags';
import { DEFAULT_ANNOTATION_QUERY, DEFAULT_QUERY, TEXT_MEMBERS, VelmoOptions, VelmoQuery } from './types';
import { VelmoVariableSupport } from './variables';

/**
 * The data source in the browser. Queries, alerting and the health check all
 * go through the host to the plug-in's executable; the browser never talks to
 * the asset server itself.
 */
export class DataSource extends DataSourceWithBackend<VelmoQuery, VelmoOptions> {
  constructor(instanceSettings: DataSourceInstanceSettings<VelmoOptions>) {
    super(instanceSettings);
    this.annotations = eventAnnotations;
    this.variables = new VelmoVariableSupport(this);
  }

  /**
   * Queries go to the back end as they are. The frames of an annotation
   * query (the host names the annotation in the scoped variable
   * __annotation) get their tags tidied before the host maps them to events.
   */
  query(request: DataQueryRequest<VelmoQuery>): Observable<DataQueryResponse> {
    const response = super.query(request);
    const annotation = request.scopedVars?.__annotation?.value as AnnotationQuery<VelmoQuery> | undefined;
    if (!annotation || typeof annotation !== 'object') {
      return response;
    }
    return response.pipe(map((r) => ({ ...r, data: tidyAnnotationTags(r.data ?? [], annotation.mappings) })));
  }

  /** A new panel query asks for time series (annotations have their own default). */
  getDefaultQuery(_app: CoreApp): Partial<VelmoQuery> {
    return DEFAULT_QUERY;
  }

  /** Hidden queries are not sent to the back end. */
  filterQuery(query: VelmoQuery): boolean {
    return !query.hide;
  }

  /** Replaces dashboard and scoped variables ($asset, ${asset}) in the text members. */
  applyTemplateVariables(query: VelmoQuery, scopedVars: ScopedVars): VelmoQuery {
    const templateSrv = getTemplateSrv();
    const replaced: VelmoQuery = { ...query };
    for (const member of TEXT_MEMBERS) {
      const value = query[member];
      if (typeof value === 'string' && value !== '') {
        replaced[member] = templateSrv.replace(value, scopedVars);
      }
    }
    return replaced;
  }
}

/**
 * Annotations come from the event frame ("time", "start", "end", "text",
 * "tags"). The host maps fields named time, timeEnd, text and tags by itself;
 * "end" is mapped onto timeEnd here so that an event with an end shows as a
 * region without anyone setting up the mapping by hand.
 */
export const eventAnnotations: AnnotationSupport<VelmoQuery> = {
  /** A new annotation query asks for events. */
  getDefaultQuery(): Partial<VelmoQuery> {
    return DEFAULT_ANNOTATION_QUERY;
  },

  /**
   * Gives a stored annotation a query (style "Events" unless one is chosen)
   * and maps "end" onto timeEnd unless the user mapped it. An annotation that
   * needs neither is returned as it is: the host takes a new object for a
   * change.
   */
  prepareAnnotation(json: AnnotationQuery<VelmoQuery>): AnnotationQuery<VelmoQuery> {
    const target = json.target;
    const needsTarget = !target || target.QueryStyle === undefined;
    const needsEnd = !json.mappings?.timeEnd;
    if (!needsTarget && !needsEnd) {
      return json;
    }
    const fixed: AnnotationQuery<VelmoQuery> = { ...json };
    if (needsTarget) {
      fixed.target = {
        ...DEFAULT_ANNOTATION_QUERY,
        ...target,
        QueryStyle: target?.QueryStyle ?? DEFAULT_ANNOTATION_QUERY.QueryStyle,
        refId: target?.refId ?? 'Anno',
      };
    }
    if (needsEnd) {
      fixed.mappings = { ...json.mappings, timeEnd: { source: AnnotationEventFieldSource.Field, value: 'end' } };
    }
    return fixed;
  },
};
