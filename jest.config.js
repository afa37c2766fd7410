// The scaffold's Jest set-up (.config/jest.config.js) with what the
// packages of @grafana/ui 12 need besides: more ES-module-only packages to
// compile, their .mjs files among them.
const base = require('./.config/jest.config');
const { grafanaESModules, nodeModulesToTransform } = require('./.config/jest/utils');

// Render dates the same wherever the tests run.
process.env.TZ = 'UTC';

const esModules = [
  'd3-[a-z-]+',
  'internmap',
  'delaunator',
  'robust-predicates',
  'marked-mangle',
  '@grafana/i18n',
  '@grafana/react-data-grid',
  'quickselect',
  'rbush',
  'earcut',
  'pbf',
  'geotiff',
  'zstddec',
  'web-worker',
  '@wojtekmaj',
  'react-loading-skeleton',
  '@leeoniya',
  'uwrap',
  'stylis',
  'quick-lru',
  'compute-scroll-into-view',
  '@tanstack',
  'web-vitals',
  'date-fns',
  'i18next',
];

const [compile] = Object.values(base.transform);

module.exports = {
  ...base,
  transform: { '^.+\\.m?[tj]sx?$': compile },
  transformIgnorePatterns: [nodeModulesToTransform([...grafanaESModules, ...esModules])],
};
