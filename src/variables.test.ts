import { DataFrame, Field, FieldType } from '@grafana/data';

import { framesToOptions } from './variables';

const field = (name: string, type: FieldType, values: unknown[], config: Field['config'] = {}): Field => ({
  name,
  type,
  values,
  config,
});

/** A channel's frame as the back end sends it: "time" and the value field named by the Target. */
function channel(target: string, config: Field['config'] = { displayNameFromDS: target }, points = [1.5]): DataFrame {
  return {
    name: 'results',
    length: points.length,
    fields: [
      field(
        'time',
        FieldType.time,
        points.map((_, i) => i * 1000)
      ),
      { ...field(target, FieldType.number, points, config), labels: { channel: target } },
    ],
  };
}

function events(texts: Array<string | null>): DataFrame {
  const times = texts.map((_, i) => i * 1000);
  return {
    name: 'results',
    length: texts.length,
    fields: [
      field('time', FieldType.time, times),
      field('start', FieldType.time, times),
      field('end', FieldType.time, times),
      field('text', FieldType.string, texts),
      field(
        'tags',
        FieldType.string,
        texts.map(() => 'a, b')
      ),
    ],
  };
}

const texts = (frames: DataFrame[]) => framesToOptions(frames).map((o) => o.text);

describe('framesToOptions', () => {
  it.each<[string, DataFrame[], string[]]>([
    [
      'channel names in reply order',
      [channel('Pump station 2 pressure'), channel('Boiler 1 temperature'), channel('Main meter energy')],
      ['Pump station 2 pressure', 'Boiler 1 temperature', 'Main meter energy'],
    ],
    [
      'a repeated Target once',
      [channel('Boiler 1 temperature'), channel('Main meter energy'), channel('Boiler 1 temperature')],
      ['Boiler 1 temperature', 'Main meter energy'],
    ],
    [
      'the display name from the data source before the field name',
      [channel('T1', { displayNameFromDS: 'Boiler 1 temperature' })],
      ['Boiler 1 temperature'],
    ],
    ['the field name without a display name', [channel('Flow meter 3 flow', {})], ['Flow meter 3 flow']],
    ['a channel without points', [channel('Boiler 1 temperature', undefined, [])], ['Boiler 1 temperature']],
    [
      'event texts in reply order, each once, empty ones left out',
      [events(['Boiler 1 High', '', 'Pump station 2 Low', null, 'Boiler 1 High'])],
      ['Boiler 1 High', 'Pump station 2 Low'],
    ],
    ['nothing from no frames', [], []],
    ['nothing from no events', [events([])], []],
  ])('%s', (_name, frames, want) => {
    expect(texts(frames)).toEqual(want);
  });

  it('gives each option its name as text and value', () => {
    expect(framesToOptions([channel('Boiler 1 temperature')])).toEqual([
      { text: 'Boiler 1 temperature', value: 'Boiler 1 temperature' },
    ]);
  });

  it('reads the vectors of Grafana 9', () => {
    const frame = events([]);
    const values = ['Boiler 1 High', 'Boiler 1 High', 'Main meter reading checked'];
    frame.fields[3] = {
      ...frame.fields[3],
      values: { length: 3, get: (i: number) => values[i], toArray: () => values } as never,
    };
    expect(texts([frame])).toEqual(['Boiler 1 High', 'Main meter reading checked']);
  });
});
