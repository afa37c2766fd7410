// Component tests in jsdom, compiled by swc as the module is. Packages that
// ship only ES modules are compiled too.
const swcOptions = require('./swc.config');

const esModules = [
  'd3', 'd3-[a-z-]+', 'internmap', 'delaunator', 'robust-predicates', 'ol', 'marked', 'marked-mangle', 'rxjs',
  'uuid', 'react-colorful', '@grafana/schema', '@grafana/i18n', '@grafana/react-data-grid', 'quickselect', 'rbush',
  'earcut', 'pbf', 'geotiff', 'zstddec', 'web-worker', 'react-calendar', 'get-user-locale', 'memoize',
  'mimic-function', '@wojtekmaj', 'react-loading-skeleton', '@leeoniya', 'uwrap', 'stylis', 'quick-lru',
  'compute-scroll-into-view', '@tanstack', 'web-vitals', 'date-fns', 'i18next',
];

module.exports = {
  testEnvironment: 'jsdom',
  roots: ['<rootDir>/src'],
  setupFiles: ['<rootDir>/tests/jest/setup.js'],
  setupFilesAfterEnv: ['@testing-library/jest-dom'],
  transform: {
    '^.+\\.m?[tj]sx?$': ['@swc/jest', swcOptions({ module: 'commonjs' })],
  },
  transformIgnorePatterns: [`node_modules/(?!(${esModules.join('|')})/)`],
  moduleNameMapper: {
    '\\.(css|scss|sass)$': '<rootDir>/tests/jest/style-stub.js',
    '^react-inlinesvg$': '<rootDir>/tests/jest/inlinesvg-stub.js',
  },
};
