import { AnnotationEventFieldSource, AnnotationEventMappings, DataFrame, Field, FieldType } from '@grafana/data';

import { fieldValues } from './frames';
import { tidyAnnotationTags, tidyTags } from './tags';

describe('tidyTags', () => {
  it.each([
    ['alarm,boiler', 'alarm,boiler'],
    ['alarm, boiler', 'alarm,boiler'],
    ['  alarm ,\tboiler  ', 'alarm,boiler'],
    ['alarm,,boiler,', 'alarm,boiler'],
    ['high temp, boiler 1', 'high temp,boiler 1'],
    ['single', 'single'],
    ['', null],
    [' , ,', null],
    ['   ', null],
  ])('%p gives %p', (text, want) => {
    expect(tidyTags(text)).toBe(want);
  });
});

/** The event frame as the back end sends it. */
function eventFrame(tags: Array<string | null>, texts = tags.map((_, i) => `event ${i}`)): DataFrame {
  const times = tags.map((_, i) => 1000 * i);
  const field = (name: string, type: FieldType, values: unknown[]): Field => ({ name, type, config: {}, values });
  return {
    name: 'results',
    refId: 'Anno',
    length: tags.length,
    fields: [
      field('time', FieldType.time, times),
      field('start', FieldType.time, times),
      field(
        'end',
        FieldType.time,
        times.map((t) => t + 500)
      ),
      field('text', FieldType.string, texts),
      field('tags', FieldType.string, tags),
    ],
  };
}

const valuesOf = (frame: DataFrame, name: string) => fieldValues(frame.fields.find((f) => f.name === name)!);

describe('tidyAnnotationTags', () => {
  const field = (value: string) => ({ source: AnnotationEventFieldSource.Field, value });
  const text = (value: string) => ({ source: AnnotationEventFieldSource.Text, value });

  it.each<[string, AnnotationEventMappings | undefined, DataFrame, string, unknown[], unknown[]]>([
    [
      'tidies the tags field without mappings',
      undefined,
      eventFrame(['alarm, boiler', '', ' pump ,', null]),
      'tags',
      ['alarm,boiler', null, 'pump', null],
      ['event 0', 'event 1', 'event 2', 'event 3'],
    ],
    [
      'tidies the tags field with the region end mapped',
      { timeEnd: field('end') },
      eventFrame(['a , b']),
      'tags',
      ['a,b'],
      ['event 0'],
    ],
    [
      'leaves the event text mapped onto the tags as the text shows it',
      { tags: field('Text') },
      eventFrame(['x, y'], ['one, two']),
      'text',
      ['one, two'],
      ['one, two'],
    ],
    [
      'tidies the text field mapped onto the tags once the event text comes from elsewhere',
      { tags: field('text'), text: field('tags') },
      eventFrame(['x, y'], ['one, two']),
      'text',
      ['one,two'],
      ['one,two'],
    ],
  ])('%s', (_name, mappings, frame, tagsField, wantTags, wantText) => {
    const [out] = tidyAnnotationTags([frame], mappings);
    expect(valuesOf(out, tagsField)).toEqual(wantTags);
    expect(valuesOf(out, 'text')).toEqual(wantText);
    expect(out.length).toBe(frame.length);
    expect(out.fields.map((f) => f.name)).toEqual(frame.fields.map((f) => f.name));
  });

  it.each<[string, AnnotationEventMappings]>([
    ['tags from a fixed text', { tags: text('alarm, boiler') }],
    ['skipped tags', { tags: { source: AnnotationEventFieldSource.Skip } }],
    ['tags from a field that is not there', { tags: field('labels') }],
  ])('leaves the frames as they are for %s', (_name, mappings) => {
    const frames = [eventFrame(['alarm, boiler'])];
    const out = tidyAnnotationTags(frames, mappings);
    expect(out[0]).toBe(frames[0]);
  });

  it('leaves number fields of the tags name alone', () => {
    const frame = eventFrame(['a, b']);
    frame.fields[4] = { ...frame.fields[4], type: FieldType.number, values: [3] };
    expect(tidyAnnotationTags([frame])[0]).toBe(frame);
  });

  it('keeps the values of a Grafana 9 vector readable as a vector', () => {
    // The deprecation notice of ArrayVector under the current packages.
    jest.spyOn(console, 'warn').mockImplementation(() => {});
    const frame = eventFrame([]);
    const tags = ['a , b', ''];
    frame.length = 2;
    frame.fields[4] = {
      ...frame.fields[4],
      values: { length: 2, get: (i: number) => tags[i], toArray: () => tags } as unknown as Field['values'],
    };
    const out = tidyAnnotationTags([frame])[0].fields[4];
    expect(fieldValues(out)).toEqual(['a,b', null]);
  });
});
