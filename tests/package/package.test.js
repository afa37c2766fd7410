// The package as the catalogue judges it, without the C++ builds: the
// front-end build's dist/ (npm run build first) plus stand-in executables
// goes through scripts/zip-package.sh (the catalogue's checks, then the zip
// scripts/package.sh makes), and the zip's entries are checked. Broken
// copies of the folder must be refused, each for its own fault. The plug-in
// page README taken from the repository README is checked on its own.
//   node --test tests/package/
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const { checkPackage } = require('../../scripts/check-package.js');
const { pluginPageReadme, refusedLinks } = require('../../scripts/plugin-page-readme.js');

const root = path.resolve(__dirname, '../..');
const dist = path.join(root, 'dist');
const ARCHES = ['amd64', 'arm', 'arm64'];

// dist/ of the front-end build with a stand-in executable per architecture.
function stage() {
  assert.ok(fs.existsSync(path.join(dist, 'module.js')), 'dist/module.js is missing: run npm run build first');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-package-'));
  const pkg = path.join(dir, 'dist');
  fs.cpSync(dist, pkg, { recursive: true });
  const base = JSON.parse(fs.readFileSync(path.join(pkg, 'plugin.json'), 'utf8')).executable;
  for (const arch of ARCHES) {
    const exe = path.join(pkg, `${base}_linux_${arch}`);
    if (!fs.existsSync(exe)) {
      fs.writeFileSync(exe, '#!/bin/sh\nexit 0\n');
    }
    fs.chmodSync(exe, 0o755);
  }
  // Stands in for the notices scripts/package.sh writes from the links.
  const notices = path.join(pkg, 'THIRD_PARTY_NOTICES');
  if (!fs.existsSync(notices)) {
    fs.writeFileSync(notices, 'THIRD-PARTY NOTICES\n');
  }
  return { dir, pkg, base };
}

const check = (pkg) => checkPackage(pkg, { executables: ARCHES, source: root });

test('the package zips with every file the catalogue asks for, in one folder named after the id', (t) => {
  const { dir, pkg, base } = stage();
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const manifest = JSON.parse(fs.readFileSync(path.join(pkg, 'plugin.json'), 'utf8'));
  const pkgJson = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const project = /project\(\S+ VERSION (\S+)/.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'));
  assert.equal(manifest.info.version, pkgJson.version, 'plugin.json takes its version from package.json');
  assert.equal(pkgJson.version, project && project[1], "package.json's version is project()'s in CMakeLists.txt");
  assert.match(manifest.info.updated, /^\d{4}-\d{2}-\d{2}$/);
  assert.equal(pkgJson.license, 'Apache-2.0');
  assert.match(fs.readFileSync(path.join(pkg, 'LICENSE'), 'utf8'), /Apache License\s+Version 2\.0/);
  assert.ok(manifest.info.screenshots.length >= 3, 'the editors are among the screenshots');

  const zip = path.join(dir, 'out', 'package.zip');
  execFileSync('bash', [path.join(root, 'scripts/zip-package.sh'), pkg, zip], { stdio: 'pipe' });
  const entries = execFileSync('zipinfo', [zip]).toString().split('\n');
  const files = new Map(
    entries
      .map((l) => /^(\S{10})\s.*\s(\S+)$/.exec(l))
      .filter((m) => m && !m[2].endsWith('/'))
      .map((m) => [m[2], m[1]])
  );
  const id = manifest.id;
  const want = [
    'plugin.json',
    'module.js',
    'module.js.map',
    'README.md',
    'CHANGELOG.md',
    'LICENSE',
    'THIRD_PARTY_NOTICES',
    ...Object.values(manifest.info.logos),
    ...manifest.info.screenshots.map((s) => s.path),
    ...manifest.includes.map((i) => i.path),
    ...ARCHES.map((a) => `${base}_linux_${a}`),
  ].map((f) => `${id}/${f}`);
  assert.deepEqual(
    [...files.keys()].filter((f) => !f.startsWith(`${id}/`)),
    [],
    'everything is inside the top folder'
  );
  assert.deepEqual(
    want.filter((f) => !files.has(f)),
    [],
    'the zip holds the documents, the module, its map, the pictures and the executables'
  );
  for (const a of ARCHES) {
    assert.equal(files.get(`${id}/${base}_linux_${a}`), '-rwxr-xr-x', `the ${a} executable is stored with mode 0755`);
  }
});

test('the front-end build passes the catalogue checks', () => {
  const { dir, pkg } = stage();
  try {
    assert.deepEqual(check(pkg), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Each broken copy must be refused with its own fault, and zip-package.sh
// must leave no zip behind.
const breakages = [
  ['no LICENSE', (p) => fs.rmSync(path.join(p, 'LICENSE')), /LICENSE is missing/],
  ['no source map', (p) => fs.rmSync(path.join(p, 'module.js.map')), /module\.js\.map is missing/],
  [
    'a relative link in the README',
    (p) => fs.appendFileSync(path.join(p, 'README.md'), '\nSee [the settings](docs/settings.md).\n'),
    /relative link docs\/settings\.md/,
  ],
  ['info.links empty', (p) => editManifest(p, (m) => (m.info.links = [])), /info\.links is empty/],
  [
    'a version the schema refuses',
    (p) => editManifest(p, (m) => (m.info.version = 'v1')),
    /plugin\.json\/info\/version: must match pattern/,
  ],
  [
    'a member the schema does not know',
    (p) => editManifest(p, (m) => (m.colour = 'red')),
    /must NOT have additional properties/,
  ],
  [
    'a screenshot the package lacks',
    (p) => fs.rmSync(path.join(p, 'img/screenshots/query-editor.png')),
    /names img\/screenshots\/query-editor\.png/,
  ],
  [
    'a source map not built from src/',
    (p) => {
      const file = path.join(p, 'module.js.map');
      const map = JSON.parse(fs.readFileSync(file, 'utf8'));
      const i = map.sources.findIndex((s) => s.endsWith('/./datasource.ts'));
      map.sourcesContent[i] += '\n// changed\n';
      fs.writeFileSync(file, JSON.stringify(map));
    },
    /datasource\.ts differs from src/,
  ],
  [
    'a tracking script',
    (p) => fs.appendFileSync(path.join(p, 'module.js'), '\n//"https://www.google-analytics.com/analytics.js"\n'),
    /google-analytics\.com.* is a tracking host/,
  ],
  [
    'an executable without its execute bits',
    (p) => fs.chmodSync(path.join(p, 'gpx_velmobinary_linux_arm'), 0o644),
    /gpx_velmobinary_linux_arm has mode 644/,
  ],
  ['an executable missing', (p) => fs.rmSync(path.join(p, 'gpx_velmobinary_linux_arm64')), /linux_arm64 is missing/],
  ['no third-party notices', (p) => fs.rmSync(path.join(p, 'THIRD_PARTY_NOTICES')), /THIRD_PARTY_NOTICES is missing/],
];

function editManifest(pkg, edit) {
  const file = path.join(pkg, 'plugin.json');
  const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  edit(manifest);
  fs.writeFileSync(file, JSON.stringify(manifest));
}

test('a package that breaks a catalogue rule is refused', async (t) => {
  for (const [what, breakIt, fault] of breakages) {
    await t.test(what, () => {
      const { dir, pkg } = stage();
      try {
        breakIt(pkg);
        const faults = check(pkg);
        assert.ok(
          faults.some((f) => fault.test(f)),
          `want a fault like ${fault}, got ${JSON.stringify(faults)}`
        );
        const zip = path.join(dir, 'package.zip');
        const run = spawnSync('bash', [path.join(root, 'scripts/zip-package.sh'), pkg, zip]);
        assert.notEqual(run.status, 0, 'zip-package.sh refuses it');
        assert.ok(!fs.existsSync(zip), 'and writes no zip');
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    });
  }
});

test('the plug-in page README is the marked part, with only links the catalogue takes', () => {
  // A code block is copied as it is, whatever it holds.
  const code = ['## Settings', '```ini', '[plugins]', 'allow = [x](y)', '```'];
  const source = [
    '# Developer notes',
    '<!-- plugin-page -->',
    '# Plug-in',
    '![Settings](src/img/settings.png)',
    '',
    'Text with ![inline](img/a.png) picture, a [web link](https://grafana.com) and [mail](mailto:a@b.c).',
    'See [Settings](#settings), [the package](#package) and [the file](provisioning/x.yaml).',
    '',
    ...code,
    '<!-- /plugin-page -->',
    '## Package',
    '[build](scripts/package.sh)',
  ].join('\n');
  const want = [
    '# Plug-in',
    '',
    'Text with  picture, a [web link](https://grafana.com) and [mail](mailto:a@b.c).',
    'See [Settings](#settings), the package and the file.',
    '',
    ...code,
    '',
  ].join('\n');
  assert.equal(pluginPageReadme(source), want);
  assert.throws(() => pluginPageReadme('# No markers'), /plug-in page part/);
  assert.deepEqual(refusedLinks('[a](#x) [b](http://h) [c](./d.md) ![e](img/e.png "alt")'), ['./d.md', 'img/e.png']);

  const readme = pluginPageReadme(fs.readFileSync(path.join(root, 'README.md'), 'utf8'));
  assert.deepEqual(refusedLinks(readme), [], "the repository README's plug-in page part");
  for (const section of ['Requirements', 'Settings', 'Queries', 'Alerting', 'Annotations', 'Troubleshooting']) {
    assert.match(readme, new RegExp(`^#+ ${section}`, 'm'), `the plug-in page has a section ${section}`);
  }
  assert.doesNotMatch(readme, /^## (Layout|Benchmarks|Development)/m, 'developer sections stay out');
});
