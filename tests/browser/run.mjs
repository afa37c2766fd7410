// Browser test of the built front end: Debian's chromium, driven by
// playwright-core, opens a page that loads dist/module.js through SystemJS
// and its AMD extra with the real host packages (tests/browser/host.tsx),
// renders the editors (settings, query, annotation, query variable), types
// into them as a person would, checks the query model and the settings they
// produce, runs a variable's and an annotation's query through the host's
// query path against canned frames (the variable's options, the annotation
// tags), and fails on any page error.
// Screenshots of both editors go to build/browser-test/; with
// --update-screenshots also to src/img/screenshots/, which the package
// ships and the README shows (taken with the packages of the repository
// root).
// The checks run once per host: the packages of the repository root
// (Grafana 12.4, React 18) and those of Grafana 13.2 (tests/browser/grafana-13.2:
// React 19, which renders through createRoot only), each in its own page.
// --host picks others: 9.1 is the oldest host plugin.json names
// (tests/browser/grafana-9.1: React 17, and SystemJS 0.20 inside
// @grafana/runtime, as Grafana 9 loaded plug-ins); --oldest-host is
// --host 9.1. A host's folder is installed from its lock file on first use.
//   node tests/browser/run.mjs [--update-screenshots] [--host 9.1,12.4,13.2 | --oldest-host]
import { build } from 'esbuild';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const updateScreenshots = process.argv.includes('--update-screenshots');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// The names the host shares with plug-ins; module.js may ask for no others.
const hostShared = new Set([
  '@emotion/css',
  '@emotion/react',
  '@grafana/data',
  '@grafana/runtime',
  '@grafana/ui',
  '@grafana/slate-react',
  'angular',
  'd3',
  'emotion',
  'i18next',
  'jquery',
  'lodash',
  'moment',
  'prismjs',
  'react',
  'react-dom',
  'react-redux',
  'react-router',
  'react-router-dom',
  'redux',
  'rxjs',
  'rxjs/operators',
  'slate',
  'slate-plain-serializer',
]);

// Bundling a host's packages from its own folder: the page's own imports
// are resolved there (the packages' imports of each other resolve as usual).
const hostPackages = (dir) => ({
  name: 'host-packages',
  setup(b) {
    b.onResolve({ filter: /^[@a-z]/ }, (a) =>
      a.resolveDir.startsWith(dir) ? undefined : b.resolve(a.path, { kind: a.kind, resolveDir: dir })
    );
  },
});

// The oldest host's CommonJS builds name Node modules in code paths a
// browser never takes.
const nodeModulesEmpty = {
  name: 'node-modules-empty',
  setup(b) {
    b.onResolve({ filter: /^(stream|fs|tty|util|os|path|supports-color)$/ }, (a) => ({
      path: a.path,
      namespace: 'empty',
    }));
    b.onLoad({ filter: /.*/, namespace: 'empty' }, () => ({ contents: 'module.exports = {};' }));
  },
};

// The hosts the module runs on, by the Grafana version whose shared packages
// (and React) their folder holds; run.mjs runs the default ones.
const hostDir = (version) => path.join(root, `tests/browser/grafana-${version}`);
const hosts = [
  { version: '12.4', react: 18, dir: root, out: 'build/browser-test', screenshots: true, default: true },
  { version: '13.2', react: 19, dir: hostDir('13.2'), out: 'build/browser-test-grafana-13.2', default: true },
  // React 17 has no react-dom/client; Grafana 9 had no SystemJS 6 in its
  // page: @grafana/runtime brought its own.
  {
    version: '9.1',
    react: 17,
    dir: hostDir('9.1'),
    out: 'build/browser-test-grafana-9.1',
    systemjs020: true,
    npmFlags: ['--legacy-peer-deps'],
    build: {
      alias: { 'react-dom/client': path.join(root, 'tests/browser/react17-client.js') },
      plugins: [nodeModulesEmpty, hostPackages(hostDir('9.1'))],
    },
  },
];

function chosenHosts() {
  const i = process.argv.indexOf('--host');
  if (process.argv.includes('--oldest-host')) {
    return hosts.filter((h) => h.version === '9.1');
  }
  if (i < 0) {
    return hosts.filter((h) => h.default);
  }
  return (process.argv[i + 1] ?? '').split(',').map((v) => {
    const h = hosts.find((x) => x.version === v);
    if (!h) {
      throw new Error(`no host ${json(v)}: one of ${hosts.map((x) => x.version).join(', ')}`);
    }
    return h;
  });
}

// The host under test: check() and screenshot() are about it.
let host;
const failures = [];
const pageErrors = [];
function check(ok, what) {
  const label = host ? `[${host.version}] ${what}` : what;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${label}`);
  if (!ok) {
    failures.push(label);
  }
}
const json = (v) => JSON.stringify(v);
const sameJson = (got, want, what) =>
  check(json(got) === json(want), `${what}: ${json(got)}${json(got) === json(want) ? '' : ` (want ${json(want)})`}`);

async function main() {
  const moduleJs = await readFile(path.join(root, 'dist/module.js'), 'utf8');
  // The build's banner comments may come first.
  const deps = /^(?:\s*\/\*[\s\S]*?\*\/)*\s*define\((\[[^\]]*\])/.exec(moduleJs);
  check(deps !== null, 'dist/module.js is one AMD module (starts with define([...]))');
  const depNames = deps ? JSON.parse(deps[1]) : [];
  // "module" is the AMD loader's own (the module's address, from which the
  // scaffold's build takes its public path), not a package.
  const foreign = depNames.filter((d) => !hostShared.has(d) && d !== 'module');
  check(foreign.length === 0, `module.js needs only shared packages: ${json(depNames)}`);
  check(!/jsx-runtime/.test(moduleJs), 'module.js uses the classic JSX transform (no react/jsx-runtime)');

  for (const h of chosenHosts()) {
    host = h;
    console.log(`--- Grafana ${host.version} (React ${host.react})`);
    // A host that stops the checks does not keep the next one from running.
    await runHost().catch((e) => check(false, `${e.stack ?? e}`));
  }
}

// Bundles the host page with the host's packages, serves it and module.js
// on loopback and runs every check in chromium.
async function runHost() {
  const out = path.join(root, host.out);
  pageErrors.length = 0;
  postedQueries.length = 0;
  await mkdir(out, { recursive: true });
  if (!existsSync(path.join(host.dir, 'node_modules'))) {
    execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts', ...(host.npmFlags ?? [])], {
      cwd: host.dir,
      stdio: 'inherit',
    });
  }
  await build({
    entryPoints: [path.join(root, 'tests/browser/host.tsx')],
    plugins: [hostPackages(host.dir)],
    ...host.build,
    bundle: true,
    format: 'iife',
    outfile: path.join(out, 'host.js'),
    define: { 'process.env.NODE_ENV': '"production"', global: 'window', HOST_REACT: `${host.react}` },
    jsx: 'transform',
    loader: { '.svg': 'text', '.woff2': 'empty', '.woff': 'empty', '.css': 'empty' },
    logLevel: 'error',
    minify: false,
  });

  const files = {
    '/': [path.join(out, 'page.html'), 'text/html'],
    '/host.js': [path.join(out, 'host.js'), 'text/javascript'],
    '/systemjs/system.js': [path.join(root, 'node_modules/systemjs/dist/system.js'), 'text/javascript'],
    '/systemjs/extras/amd.js': [path.join(root, 'node_modules/systemjs/dist/extras/amd.js'), 'text/javascript'],
    '/public/plugins/kestrova-velmobinary-datasource/module.js': [path.join(root, 'dist/module.js'), 'text/javascript'],
    // The plot's style sheet, part of the host's own styles.
    '/public/build/uplot.css': [path.join(host.dir, 'node_modules/uplot/dist/uPlot.min.css'), 'text/css'],
  };
  // Grafana 9 had no SystemJS 6 in its page: @grafana/runtime brought its own.
  const pageHtml = await readFile(path.join(root, 'tests/browser/page.html'), 'utf8');
  await writeFile(files['/'][0], host.systemjs020 ? pageHtml.replace(/^.*\/systemjs\/.*\n/gm, '') : pageHtml);

  // The icons of @grafana/ui, where the host serves them.
  const iconDir = path.join(host.dir, 'node_modules/@grafana/ui/dist/public/img/icons');
  const iconPrefix = '/public/build/img/icons/';
  // The host's web fonts are not among the npm packages: a system font stands in.
  const fontStandIn = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
  const server = createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname;
    if (name === '/api/ds/query' && req.method === 'POST') {
      answerQuery(req, res);
      return;
    }
    let file = files[name];
    if (!file && name.startsWith('/public/fonts/')) {
      file = [fontStandIn, 'font/ttf'];
    }
    if (!file && name.startsWith(iconPrefix) && name.endsWith('.svg')) {
      const icon = path.join(iconDir, path.normalize(decodeURIComponent(name.slice(iconPrefix.length))));
      if (icon.startsWith(iconDir + path.sep)) {
        file = [icon, 'image/svg+xml'];
      }
    }
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file[0]);
      res.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  const profile = await mkdtemp(path.join(tmpdir(), 'velmo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (e) => pageErrors.push(`page error: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && pageErrors.push(`console error: ${m.text()}`));
    page.on('requestfailed', (r) => pageErrors.push(`request failed: ${r.url()}`));
    page.on('response', (r) => r.status() >= 400 && pageErrors.push(`HTTP ${r.status()}: ${r.url()}`));
    // Nothing outside the test server may be fetched.
    await context.route(
      (url) => !url.href.startsWith(base),
      (route) => {
        pageErrors.push(`outside request: ${route.request().url()}`);
        return route.abort();
      }
    );

    await page.goto(`${base}/`);
    await page.evaluate((url) => window.velmo.load(url), '/public/plugins/kestrova-velmobinary-datasource/module.js');
    await page.locator('#query-editor input').first().waitFor();

    await checkConfigEditor(page);
    await checkQueryEditor(page);
    await checkAnnotationEditor(page);
    await checkVariableEditor(page);
    await checkPanel(page);
    await checkStates(page);
  } finally {
    check(pageErrors.length === 0, `no page errors${pageErrors.length ? `: ${pageErrors.join('; ')}` : ''}`);
    await context.close();
    server.close();
    await rm(profile, { recursive: true, force: true });
  }
}

async function checkConfigEditor(page) {
  const editor = page.locator('#config-editor');
  const url = editor.getByLabel('URL');
  await url.fill('asset-server:8080');
  await url.blur();
  check(
    await editor.getByText('Start the URL with http:// or https://').isVisible(),
    'a URL without scheme gets an inline message'
  );
  await url.fill('https://assets.example:8443');
  check((await editor.getByText('Start the URL with').count()) === 0, 'a usable URL clears the message');

  await toggle(editor, 'Basic authentication');
  await editor.getByLabel('User').fill('reader');
  await editor.getByLabel('Password').fill('s3cret');
  await toggle(editor, 'With CA certificate');
  await editor
    .getByLabel('CA certificate', { exact: true })
    .fill('-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----');
  await toggle(editor, 'Skip TLS verification');
  check(await editor.getByText('TLS verification is off').isVisible(), 'skipping TLS verification shows a warning');
  await toggle(editor, 'TLS client auth');
  await editor.getByLabel('Client certificate').fill('-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----');
  await editor.getByLabel('Client key').fill('-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----');
  await editor.getByLabel('Server name').fill('assets.internal');
  await editor.getByLabel('Timeout').fill('1.5');
  check(
    await editor.getByText('Enter whole seconds').isVisible(),
    'a timeout that is no whole number gets an inline message'
  );
  await editor.getByLabel('Timeout').fill('30');
  await editor.getByRole('button', { name: 'Add header' }).click();
  await editor.getByLabel('Header 1 name').fill('X-Api-Key');
  await editor.getByLabel('Header 1 value').fill('key-1');
  check(await editor.getByLabel('Diagnostic dumps').isChecked(), 'the diagnostic dumps are on until switched off');

  const settings = await page.evaluate(() => window.velmo.settings);
  sameJson(
    {
      url: settings.url,
      basicAuth: settings.basicAuth,
      basicAuthUser: settings.basicAuthUser,
      jsonData: settings.jsonData,
      secureJsonData: settings.secureJsonData,
    },
    {
      url: 'https://assets.example:8443',
      basicAuth: true,
      basicAuthUser: 'reader',
      jsonData: {
        tlsAuthWithCACert: true,
        tlsSkipVerify: true,
        tlsAuth: true,
        serverName: 'assets.internal',
        timeout: 30,
        httpHeaderName1: 'X-Api-Key',
      },
      secureJsonData: {
        basicAuthPassword: 's3cret',
        tlsCACert: '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----',
        tlsClientCert: '-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----',
        tlsClientKey: '-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----',
        httpHeaderValue1: 'key-1',
      },
    },
    'settings from the configuration editor'
  );
  check((await editor.getByLabel('Password').getAttribute('type')) === 'password', 'the password is not shown');
  check((await editor.getByLabel('Header 1 value').getAttribute('type')) === 'password', 'a header value is not shown');
  await screenshot(editor, 'config-editor.png');
}

// Turns a switch on by clicking its label, as a person would, and checks it took.
async function toggle(editor, label) {
  await editor.locator('label', { hasText: label }).first().click();
  check(await editor.getByLabel(label).isChecked(), `"${label}" switched on`);
}

async function checkQueryEditor(page) {
  const editor = page.locator('#query-editor');
  sameJson(await page.evaluate(() => window.velmo.query), { refId: 'A', QueryStyle: 'Trend' }, 'a new panel query');
  await editor.getByLabel('Asset', { exact: true }).fill('Boiler');
  await editor.getByLabel('Property').fill('Temperature');
  await editor.getByLabel('Property').press('Tab');
  check((await page.evaluate(() => window.velmo.runs)) === 2, 'leaving a field runs the query');
  await editor.getByLabel('Context').fill('site=north');
  await editor.getByLabel('Context').blur();
  await checkSeriesChoices(page, editor);
  await screenshot(editor, 'query-editor.png');

  const runs = await page.evaluate(() => window.velmo.runs);
  await editor.getByRole('combobox').click();
  await page.getByText('A list of events with start, end, text and tags').click();
  check((await page.evaluate(() => window.velmo.runs)) === runs + 1, 'picking a style runs the query');
  check(!(await offersSeriesChoices(editor)), 'an event query offers no Points and no State names');
  await editor.getByRole('combobox').click();
  await editor.getByRole('combobox').fill('Hourly mean');
  await editor.getByRole('combobox').press('Enter');
  check(await editor.getByLabel('Fit the panel').isChecked(), 'back to time series, Points is still Fit the panel');
  sameJson(
    await page.evaluate(() => window.velmo.query),
    {
      refId: 'A',
      QueryStyle: 'Hourly mean',
      QueryAsset: 'Boiler',
      QueryProperty: 'Temperature',
      QueryContext: 'site=north',
      Points: 'Fit',
      StateNames: true,
    },
    'the panel query model'
  );
}

// Clicks a choice of a radio button group where it shows. Which element
// takes the click differs by host (Grafana 12 lays the radio button over its
// label, Grafana 9 hides it): the pointer goes where the label is drawn.
async function pickChoice(page, editor, label) {
  const box = await editor.locator('label', { hasText: label }).first().boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  check(await editor.getByLabel(label, { exact: true }).isChecked(), `"${label}" picked`);
}

// Points and State names of a time-series query: the query keeps its JSON
// until one is picked; a pick runs the query; each has its help.
const offersSeriesChoices = async (editor) =>
  (await editor.getByText('Points', { exact: true }).count()) + (await editor.getByText('State names').count()) > 0;
async function checkSeriesChoices(page, editor) {
  const query = () => page.evaluate(() => window.velmo.query);
  check((await query()).Points === undefined, 'a query nobody picked Points for has no member Points');
  check(await editor.getByLabel('All', { exact: true }).isChecked(), 'a query without Points shows All');
  const runs = await page.evaluate(() => window.velmo.runs);
  await pickChoice(page, editor, 'State changes only');
  await pickChoice(page, editor, 'Fit the panel');
  await toggle(editor, 'State names');
  check((await page.evaluate(() => window.velmo.runs)) === runs + 3, 'each pick runs the query');
  const picked = await query();
  sameJson([picked.Points, picked.StateNames], ['Fit', true], 'Points and State names in the query model');
  const helps = [
    ['Points', /at most four points per pixel column.*first and last point are always kept.*a mean may differ/],
    ['State names', /meant for channels whose values are states/i],
  ];
  for (const [label, help] of helps) {
    // A label, or on Grafana 13 the radio group's span, holds the text and its icon.
    await editor.getByText(label, { exact: true }).first().locator('svg').hover();
    const shown = page.getByText(help);
    await shown.waitFor({ timeout: 5000 }).catch(() => {});
    check(await shown.isVisible(), `the help of ${label} says ${help}`);
  }
  // Away from the icons, so that no help covers the picture.
  await page.mouse.move(1, 1);
  await page
    .getByText(helps[1][1])
    .waitFor({ state: 'hidden', timeout: 5000 })
    .catch(() => {});
}

async function checkAnnotationEditor(page) {
  const editor = page.locator('#annotation-editor');
  sameJson(
    await page.evaluate(() => window.velmo.annotation.mappings),
    { timeEnd: { source: 'field', value: 'end' } },
    'a new annotation maps the field "end" onto the region end'
  );
  check(await editor.getByText('Events', { exact: true }).isVisible(), 'an annotation query shows the style Events');
  check(!(await offersSeriesChoices(editor)), 'an annotation query offers no Points and no State names');
  await editor.getByLabel('Text', { exact: true }).fill('alarm');
  sameJson(
    await page.evaluate(() => window.velmo.annotationQuery),
    { QueryStyle: 'Events', QueryAsset: '', QueryProperty: '', QueryText: 'alarm', QueryContext: '', refId: 'Anno' },
    'the annotation query model'
  );
  await page.evaluate(() => window.velmo.runAnnotation());
  sameJson(
    await page.evaluate(() => window.velmo.annotationTags),
    ['temperature,high', null, 'pressure,low'],
    `annotation tags trimmed, empty ones dropped (sent: ${json(EVENT_TAGS)})`
  );
}

// The host's /api/ds/query, answered as the back end would: frames in the
// host's JSON form, an event list for the style Events, else three channels
// (one Target twice). The queries posted are kept for the checks.
const postedQueries = [];
const field = (name, type, extra = {}) => ({ name, type, ...extra });
const frameJson = (fields, values) => ({ schema: { name: 'results', fields }, data: { values } });
function channelFrame(target, t0) {
  const config = { displayNameFromDS: target, unit: 'celsius' };
  return frameJson(
    [field('time', 'time'), field(target, 'number', { labels: { channel: target }, config })],
    [
      [t0, t0 + 60000],
      [61.5, 62.25],
    ]
  );
}
const EVENT_TEXTS = ['Boiler 1 High', 'Pump station 2 Low', 'Boiler 1 High'];
const EVENT_TAGS = ['temperature, high', '', ' pressure ,low,'];
function eventFrame(t0) {
  const times = EVENT_TEXTS.map((_, i) => t0 + i * 60000);
  return frameJson(
    [
      field('time', 'time'),
      field('start', 'time'),
      field('end', 'time'),
      field('text', 'string'),
      field('tags', 'string'),
    ],
    [times, times, times.map((t) => t + 30000), EVENT_TEXTS, EVENT_TAGS]
  );
}
async function answerQuery(req, res) {
  let body = '';
  for await (const chunk of req) {
    body += chunk;
  }
  const { queries, from, to } = JSON.parse(body);
  postedQueries.push(...queries);
  const t0 = Number(from);
  const results = {};
  if (t0 === demo.range.from && Number(to) === demo.range.to) {
    for (const q of queries) {
      results[q.refId] = demoResult(q.refId);
    }
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ results }));
    return;
  }
  for (const q of queries) {
    const frames =
      q.QueryStyle === 'Events'
        ? [eventFrame(t0)]
        : ['Boiler 1 temperature', 'Pump station 2 pressure', 'Boiler 1 temperature'].map((t) => channelFrame(t, t0));
    results[q.refId] = { status: 200, frames };
  }
  res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ results }));
}

// The demo asset server's frames as the plug-in made them
// (fixtures/demo-frames.sh wrote them with the host tool), for the panel: the
// queries of the demo's time range are answered with them, in the host's
// JSON form.
const demo = JSON.parse(await readFile(path.join(root, 'tests/browser/fixtures/demo-frames.json'), 'utf8'));
const isTime = (t) => t.startsWith('time');
function hostType(t) {
  if (isTime(t)) {
    return 'time';
  }
  return /int|float|number/.test(t) ? 'number' : 'string';
}
function demoResult(refId) {
  const r = demo.responses[refId];
  if (!r) {
    return { status: 400, error: `the demo frames hold no query ${refId}` };
  }
  const frames = r.frames.map((f) => ({
    schema: {
      name: f.name,
      refId: f.refId,
      fields: f.fields.map((x) => ({
        name: x.name,
        type: hostType(x.type),
        ...(x.config ? { config: x.config } : {}),
        ...(x.labels ? { labels: x.labels } : {}),
      })),
    },
    data: { values: f.fields.map((x) => x.values) },
  }));
  return { status: 200, frames };
}

// The panel a user gets from the demo asset server: the host's time-series
// component draws the series in their state colours, the events as regions.
async function checkPanel(page) {
  const series = demo.responses.A.frames.flatMap((f) =>
    f.fields.filter((x) => !isTime(x.type)).map((x) => x.config?.displayNameFromDS ?? x.name)
  );
  const events = demo.responses.B.frames[0].rows;
  const drawn = await page.evaluate(
    ([from, to]) => window.velmo.renderPanel(from, to),
    [demo.range.from, demo.range.to]
  );
  sameJson(drawn.series, series, "the panel's series, named by their channels");
  check(events > 0 && drawn.regions === events, `the events drawn as regions: ${drawn.regions} of ${events}`);
  // The line takes the colour of the state its value is in: at least two
  // of the states' colours are on the canvas.
  const states = [...new Set(drawn.stateColours)];
  const painted = await page.evaluate((colours) => {
    const canvas = document.querySelector('#panel canvas');
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    const probe = document.createElement('canvas').getContext('2d');
    const rgb = colours.map((c) => {
      probe.fillStyle = c;
      probe.fillRect(0, 0, 1, 1);
      return Array.from(probe.getImageData(0, 0, 1, 1).data.slice(0, 3));
    });
    const found = new Set();
    for (let i = 0; i < data.length; i += 4) {
      rgb.forEach((c, k) => {
        if (Math.abs(data[i] - c[0]) + Math.abs(data[i + 1] - c[1]) + Math.abs(data[i + 2] - c[2]) < 24) {
          found.add(colours[k]);
        }
      });
    }
    return [...found];
  }, states);
  check(painted.length >= 2, `the line coloured by state: ${json(painted)} of the states' ${json(states)}`);
  await screenshot(page.locator('#panel'), 'panel.png');
}

// The state channel of the demo asset server, asked for its state changes
// by name: the host's stat and table show the names and colours of its
// states (the value mappings of the frame), not the numbers.
async function checkStates(page) {
  const frame = demo.responses.C.frames[0];
  const states = frame.fields.find((x) => !isTime(x.type));
  const names = new Map(
    (states.config?.mappings ?? []).flatMap((m) => Object.entries(m.options).map(([k, o]) => [Number(k), o.text]))
  );
  check(names.size > 1, `the state channel's frame maps its values to names: ${json([...names])}`);
  const drawn = await page.evaluate(
    ([from, to]) => window.velmo.renderStates(from, to),
    [demo.range.from, demo.range.to]
  );
  sameJson(
    modelOf(postedQueries.at(-1)),
    { QueryStyle: 'Trend', QueryAsset: 'Feed pump', Points: 'Changes', StateNames: true },
    'the state query sent to the back end'
  );
  sameJson(
    drawn.shown.map((s) => s.text),
    states.values.map((v) => names.get(v)),
    'every state change shown by the name of its state'
  );
  const colours = new Map(drawn.shown.map((s) => [s.text, s.color]));
  check(
    colours.size === names.size && new Set(colours.values()).size === names.size,
    `each state in a colour of its own: ${json([...colours])}`
  );
  const section = page.locator('#states');
  const lastName = names.get(states.values.at(-1));
  check(
    drawn.last.text === lastName && (await section.getByText(lastName, { exact: true }).isVisible()),
    `the stat shows the last state by name: ${drawn.last.text}`
  );
  sameJson(drawn.axisLabels, [...names.values()], "the step chart's value axis labelled with the states' names");
  await screenshot(section, 'states.png');
}

// The members the host adds to every query it posts; the rest is the query model.
const HOST_MEMBERS = new Set(['refId', 'datasource', 'datasourceId', 'intervalMs', 'maxDataPoints', 'queryCachingTTL']);
const modelOf = (q) => Object.fromEntries(Object.entries(q).filter(([k]) => !HOST_MEMBERS.has(k)));

async function checkVariableEditor(page) {
  const editor = page.locator('#variable-editor');
  check(
    await editor.getByText('Options: the channel names of the time series').isVisible(),
    'the variable editor says what becomes the options'
  );
  check(!(await offersSeriesChoices(editor)), 'the variable editor offers no Points and no State names');
  await editor.getByLabel('Asset', { exact: true }).fill('Boiler');
  check((await page.evaluate(() => window.velmo.variableQueries.length)) === 0, 'typing hands no variable query over');
  await editor.getByLabel('Asset', { exact: true }).press('Tab');
  const options = async (n) => {
    await page.waitForFunction(
      (k) => window.velmo.variableQueries.length === k && window.velmo.variableOptions?.length,
      n
    );
    await page.waitForTimeout(100);
    return page.evaluate(() => window.velmo.variableOptions);
  };
  sameJson(
    await options(1),
    [
      { text: 'Boiler 1 temperature', value: 'Boiler 1 temperature' },
      { text: 'Pump station 2 pressure', value: 'Pump station 2 pressure' },
    ],
    'variable options from time series: channel names in reply order, each once'
  );
  const defaults = { QueryStyle: 'Trend', QueryAsset: '', QueryProperty: '', QueryText: '', QueryContext: '' };
  sameJson(
    modelOf(postedQueries.at(-1)),
    { ...defaults, QueryAsset: 'Boiler' },
    'the variable query sent to the back end'
  );

  await page.evaluate(() => {
    window.velmo.variableOptions = undefined;
  });
  await editor.getByRole('combobox').click();
  await page.getByText('A list of events with start, end, text and tags').click();
  sameJson(
    (await options(2)).map((o) => o.text),
    ['Boiler 1 High', 'Pump station 2 Low'],
    'variable options from events: the event texts, each once'
  );
  sameJson(
    await page.evaluate(() => window.velmo.variableQueries.at(-1)),
    { ...defaults, QueryStyle: 'Events', QueryAsset: 'Boiler', refId: 'variable-query' },
    'the variable query model'
  );
  await screenshot(editor, 'variable-editor.png');
}

async function screenshot(locator, name) {
  const file = path.join(root, host.out, name);
  await locator.screenshot({ path: file });
  if (updateScreenshots && host.screenshots) {
    await mkdir(path.join(root, 'src/img/screenshots'), { recursive: true });
    await copyFile(file, path.join(root, 'src/img/screenshots', name));
  }
  console.log(`     screenshot ${path.relative(root, file)}`);
}

main()
  .catch((e) => failures.push(`${e.stack ?? e}`))
  .finally(() => {
    if (failures.length) {
      console.error(`browser test: ${failures.length} failure(s):\n  ${failures.join('\n  ')}`);
      process.exitCode = 1;
    }
  });
