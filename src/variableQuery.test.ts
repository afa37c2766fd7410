import { variableQuery } from './variableQuery';

describe('variableQuery', () => {
  const defaults = { QueryStyle: 'Trend', QueryAsset: '', QueryProperty: '', QueryText: '', QueryContext: '' };
  it.each<[string, unknown, object]>([
    ['the empty text of a new variable on Grafana 9', '', { ...defaults, refId: 'variable-query' }],
    ['no query', undefined, { ...defaults, refId: 'variable-query' }],
    [
      'a saved query without refId',
      { QueryStyle: 'Events', QueryAsset: 'Boiler' },
      { ...defaults, QueryStyle: 'Events', QueryAsset: 'Boiler', refId: 'variable-query' },
    ],
    [
      'a complete query',
      { ...defaults, refId: 'V', QueryAsset: '$site' },
      { ...defaults, refId: 'V', QueryAsset: '$site' },
    ],
  ])('completes %s', (_name, saved, want) => {
    expect(variableQuery(saved)).toEqual(want);
  });
});
