// The scaffold's build (.config/webpack, from @grafana/create-plugin) with
// what this plug-in adds to it:
// - externals: rxjs/operators and react-router-dom, which the host shares
//   with plug-ins too;
// - the classic JSX transform (React.createElement), spelled out: hosts
//   before Grafana 12.3 share no react/jsx-runtime with plug-ins, and the
//   oldest host we support is 9.1;
// - dist/README.md is the plug-in page part of the repository README
//   (scripts/plugin-page-readme.js), not the whole file.
import fs from 'fs';
import path from 'path';
import webpack, { type Configuration, type RuleSetRule } from 'webpack';
import { merge } from 'webpack-merge';

import grafanaConfig, { type Env } from './.config/webpack/webpack.config';

// eslint-disable-next-line @typescript-eslint/no-require-imports
const { pluginPageReadme } = require('./scripts/plugin-page-readme.js');

const extraExternals = ['rxjs/operators', 'react-router-dom'];

function classicJsx(rules: NonNullable<Configuration['module']>['rules']) {
  let found = false;
  for (const rule of rules ?? []) {
    const use = rule && typeof rule === 'object' ? (rule as RuleSetRule).use : undefined;
    if (use && typeof use === 'object' && !Array.isArray(use) && use.loader === 'swc-loader') {
      const options = use.options as { jsc: { transform?: { react?: object } } };
      options.jsc.transform = { ...options.jsc.transform, react: { runtime: 'classic' } };
      found = true;
    }
  }
  if (!found) {
    throw new Error('webpack.config.ts: the scaffold build has no swc-loader rule to set the JSX transform of');
  }
}

const README = path.resolve(__dirname, 'README.md');

class PluginPageReadme {
  apply(compiler: webpack.Compiler) {
    compiler.hooks.thisCompilation.tap('PluginPageReadme', (compilation) => {
      compilation.hooks.processAssets.tap(
        // After the scaffold's copy of README.md, before the files are written.
        { name: 'PluginPageReadme', stage: webpack.Compilation.PROCESS_ASSETS_STAGE_ADDITIONS },
        () => {
          compilation.fileDependencies.add(README);
          const text = pluginPageReadme(fs.readFileSync(README, 'utf8'));
          const source = new webpack.sources.RawSource(text);
          if (compilation.getAsset('README.md')) {
            compilation.updateAsset('README.md', source);
          } else {
            compilation.emitAsset('README.md', source);
          }
        }
      );
    });
  }
}

const config = async (env: Env): Promise<Configuration> => {
  const base = await grafanaConfig(env);
  classicJsx(base.module?.rules);
  return merge(base, {
    externals: extraExternals,
    plugins: [new PluginPageReadme()],
  });
};

export default config;
