// Checks a package folder (dist/ as scripts/package.sh lays it out) by the
// rules of Grafana's plug-in catalogue that can be judged offline, with the
// validator's own data (scripts/catalog-data/):
// - plugin.json validates against the catalogue's schema; its logos,
//   screenshots and included dashboards are in the folder;
// - README.md, CHANGELOG.md, LICENSE, module.js and module.js.map are there;
//   the README links only to http(s)://, mailto: or anchors;
// - module.js.map carries the sources it was built from, each the same as
//   the file under src/;
// - module.js names no tracking host;
// - with --executables, the executable of each architecture is there, mode
//   0755, with THIRD_PARTY_NOTICES naming what is linked into them (its
//   contents are checked against the link by scripts/third-party-notices.js).
//   node scripts/check-package.js DIR [--executables amd64,arm,arm64] [--source ROOT]
// Prints every fault found and exits 1 if there is one.
'use strict';

const fs = require('fs');
const path = require('path');
const Ajv = require('ajv');
const addFormats = require('ajv-formats');
const { refusedLinks } = require('./plugin-page-readme.js');

const DATA = path.join(__dirname, 'catalog-data');
const REQUIRED = ['plugin.json', 'module.js', 'module.js.map', 'README.md', 'CHANGELOG.md', 'LICENSE'];

function trackingHosts() {
  return fs
    .readFileSync(path.join(DATA, 'tracking-domains.txt'), 'utf8')
    .split('\n')
    .map((l) => l.trim().toLowerCase())
    .filter((l) => l !== '' && !l.startsWith('#'));
}

function validatePluginJson(manifest) {
  // The schema's patterns are written for Go's regular expressions (\- and
  // the like), which JavaScript accepts only outside unicode mode.
  const ajv = new Ajv({ allErrors: true, strict: false, unicodeRegExp: false });
  addFormats(ajv);
  const schema = JSON.parse(fs.readFileSync(path.join(DATA, 'plugin.schema.json'), 'utf8'));
  const validate = ajv.compile(schema);
  if (validate(manifest)) {
    return [];
  }
  return validate.errors.map((e) => `plugin.json${e.instancePath || ''}: ${e.message}`);
}

// The sources webpack names webpack://<id>/./<path> are files of src/.
function sourceMapFaults(map, id, srcDir) {
  const faults = [];
  const prefix = `webpack://${id}/./`;
  let ours = 0;
  (map.sources || []).forEach((name, i) => {
    if (!name.startsWith(prefix) || name.startsWith(`${prefix}node_modules/`)) {
      return;
    }
    ours += 1;
    const file = path.join(srcDir, name.slice(prefix.length));
    const content = (map.sourcesContent || [])[i];
    if (!fs.existsSync(file)) {
      faults.push(`module.js.map: ${name} is not a file of src/`);
    } else if (content !== fs.readFileSync(file, 'utf8')) {
      faults.push(`module.js.map: ${name} differs from src/ (rebuild the front end)`);
    }
  });
  if (ours === 0) {
    faults.push(`module.js.map names no source of src/ (expected ${prefix}...)`);
  }
  return faults;
}

function checkPackage(dir, { executables = [], source = path.join(__dirname, '..') } = {}) {
  const faults = [];
  const file = (name) => path.join(dir, name);
  for (const name of REQUIRED) {
    if (!fs.existsSync(file(name)) || fs.statSync(file(name)).size === 0) {
      faults.push(`${name} is missing or empty`);
    }
  }
  if (!fs.existsSync(file('plugin.json'))) {
    return faults;
  }
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(file('plugin.json'), 'utf8'));
  } catch (e) {
    return [...faults, `plugin.json is not JSON: ${e.message}`];
  }
  faults.push(...validatePluginJson(manifest));
  const info = manifest.info || {};
  if (!Array.isArray(info.links) || info.links.length === 0) {
    faults.push('plugin.json: info.links is empty');
  }
  if (!Array.isArray(info.screenshots) || info.screenshots.length === 0) {
    faults.push('plugin.json: info.screenshots is empty');
  }
  if (/%[A-Z_]+%/.test(`${info.version} ${info.updated}`)) {
    faults.push(`plugin.json: version or date not filled in (${info.version}, ${info.updated})`);
  }
  const named = [
    ...Object.values(info.logos || {}),
    ...(info.screenshots || []).map((s) => s.path),
    ...(manifest.includes || []).filter((i) => i.path).map((i) => i.path),
  ];
  for (const p of named) {
    if (!fs.existsSync(file(p))) {
      faults.push(`plugin.json names ${p}, which the package lacks`);
    }
  }

  if (fs.existsSync(file('README.md'))) {
    for (const target of refusedLinks(fs.readFileSync(file('README.md'), 'utf8'))) {
      faults.push(`README.md: relative link ${target} (the catalogue takes http(s)://, mailto: or #anchor)`);
    }
  }
  if (fs.existsSync(file('module.js.map'))) {
    try {
      const map = JSON.parse(fs.readFileSync(file('module.js.map'), 'utf8'));
      faults.push(...sourceMapFaults(map, manifest.id, path.join(source, 'src')));
    } catch (e) {
      faults.push(`module.js.map is not JSON: ${e.message}`);
    }
  }
  if (fs.existsSync(file('module.js'))) {
    const urls = fs.readFileSync(file('module.js'), 'utf8').match(/https?:\/\/[^\s"'`)\\]+/g) || [];
    const hosts = new Set(trackingHosts());
    for (const url of urls) {
      const host = url
        .replace(/^https?:\/\//, '')
        .split(/[/:?#]/)[0]
        .toLowerCase();
      const parts = host.split('.');
      const blocked = parts.some((_, i) => hosts.has(parts.slice(i).join('.')));
      if (blocked) {
        faults.push(`module.js: ${url} is a tracking host`);
      }
    }
  }
  if (
    executables.length &&
    !(fs.existsSync(file('THIRD_PARTY_NOTICES')) && fs.statSync(file('THIRD_PARTY_NOTICES')).size)
  ) {
    faults.push('THIRD_PARTY_NOTICES is missing or empty');
  }
  for (const arch of executables) {
    const name = `${manifest.executable}_linux_${arch}`;
    if (!fs.existsSync(file(name))) {
      faults.push(`${name} is missing`);
    } else if ((fs.statSync(file(name)).mode & 0o777) !== 0o755) {
      faults.push(`${name} has mode ${(fs.statSync(file(name)).mode & 0o777).toString(8)}, not 755`);
    }
  }
  return faults;
}

module.exports = { checkPackage };

if (require.main === module) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args.splice(i, 2)[1] : undefined;
  };
  const executables = (option('--executables') || '').split(',').filter(Boolean);
  const source = option('--source');
  const dir = args[0];
  if (!dir) {
    console.error('usage: check-package.js DIR [--executables amd64,arm,arm64] [--source ROOT]');
    process.exit(2);
  }
  const faults = checkPackage(dir, { executables, ...(source ? { source } : {}) });
  for (const f of faults) {
    console.error(`package: ${f}`);
  }
  process.exit(faults.length ? 1 : 0);
}
