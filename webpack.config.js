// Builds dist/module.js: one AMD module, the front end the host loads from
// the plug-in's folder. Everything the host shares with plug-ins stays
// external, so the module uses the host's own React, Grafana packages and
// styling at run time (the list follows Grafana's plug-in scaffold).
const path = require('path');
const swcOptions = require('./swc.config');

const externals = [
  'lodash',
  'jquery',
  'moment',
  'slate',
  'emotion',
  '@emotion/react',
  '@emotion/css',
  'prismjs',
  'slate-plain-serializer',
  '@grafana/slate-react',
  'react',
  'react-dom',
  'react-redux',
  'redux',
  'rxjs',
  'rxjs/operators',
  'i18next',
  'react-router',
  'react-router-dom',
  'd3',
  'angular',
  /^@grafana\/ui/i,
  /^@grafana\/runtime/i,
  /^@grafana\/data/i,
];

module.exports = (_env, argv) => ({
  mode: argv.mode ?? 'production',
  context: __dirname,
  entry: './src/module.ts',
  devtool: false,
  target: ['web', 'es2019'],
  output: {
    path: path.resolve(__dirname, 'dist'),
    filename: 'module.js',
    library: { type: 'amd' },
    clean: false,
  },
  externals,
  resolve: { extensions: ['.ts', '.tsx', '.js'] },
  module: {
    rules: [
      {
        test: /\.[jt]sx?$/,
        exclude: /node_modules/,
        use: { loader: 'swc-loader', options: swcOptions() },
      },
    ],
  },
  performance: { hints: false },
});
