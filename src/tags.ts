import {
  AnnotationEventFieldSource,
  AnnotationEventMappings,
  DataFrame,
  FieldType,
  getFieldDisplayName,
} from '@grafana/data';

import { fieldValues, withFields, withValues } from './frames';

/**
 * The tags of an event as the host should split them: each tag trimmed,
 * empty tags dropped, joined by bare commas. No tags at all gives null, which
 * the host skips (an empty text would give one empty tag).
 */
export function tidyTags(text: string): string | null {
  const tags = text
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
  return tags.length ? tags.join(',') : null;
}

// The annotation members the host fills from a field of the same name,
// unless the user maps them elsewhere.
const EVENT_KEYS = [
  'time',
  'timeEnd',
  'title',
  'text',
  'id',
  'color',
  'isRegion',
  'source',
  'userId',
  'login',
  'email',
  'prevState',
  'newState',
  'data',
  'panelId',
  'alertId',
  'dashboardId',
  'dashboardUID',
] as const;

/** The name (lower case) of the field a member is read from; undefined for a fixed text or a skipped member. */
function mappedField(mappings: AnnotationEventMappings | undefined, key: string): string | undefined {
  const m = mappings?.[key as keyof AnnotationEventMappings];
  if (m?.source === AnnotationEventFieldSource.Text || m?.source === AnnotationEventFieldSource.Skip) {
    return undefined;
  }
  return (m?.value || key).toLowerCase();
}

/**
 * Tidies, in the frames of an annotation query, the field the host splits
 * into tags: by default "tags", or the field the user mapped onto the tags.
 * The host's own mapping then runs on these frames as it always does. A
 * field that also feeds another member (the user mapped the event text onto
 * the tags, say) is left as it is, so that member shows it unchanged.
 */
export function tidyAnnotationTags(frames: DataFrame[], mappings?: AnnotationEventMappings): DataFrame[] {
  const name = mappedField(mappings, 'tags');
  if (name === undefined || EVENT_KEYS.some((key) => mappedField(mappings, key) === name)) {
    return frames;
  }
  return frames.map((frame) => {
    let changed = false;
    const fields = frame.fields.map((field) => {
      if (field.type !== FieldType.string || getFieldDisplayName(field, frame, frames).toLowerCase() !== name) {
        return field;
      }
      changed = true;
      return withValues(
        field,
        fieldValues(field).map((v) => (typeof v === 'string' ? tidyTags(v) : v))
      );
    });
    return changed ? withFields(frame, fields) : frame;
  });
}
