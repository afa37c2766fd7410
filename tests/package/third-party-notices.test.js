// scripts/third-party-notices.js on a link trace made here from this
// machine's own Debian packages (the C library, zlib) and a stand-in for a
// scripts/static-deps.sh prefix: every linked file gets its library, version
// and copyright text; the build's own files none; a file no package holds,
// or a built source without its copyright file, stops the writing; notices
// that miss a linked file fail the check.
//   node --test tests/package/
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const root = path.resolve(__dirname, '../..');
const script = path.join(root, 'scripts/third-party-notices.js');
const GOARCH = { amd64: 'amd64', armhf: 'arm', arm64: 'arm64' };

const debArch = execFileSync('dpkg', ['--print-architecture']).toString().trim();
const triplet = execFileSync('dpkg-architecture', ['-qDEB_HOST_MULTIARCH']).toString().trim();
const version = (pkg) => execFileSync('dpkg-query', ['-W', '-f', '${Version}', `${pkg}:${debArch}`]).toString();

const run = (...args) => spawnSync('node', [script, ...args], { encoding: 'utf8' });

// fixture lays out a static-deps prefix and a trace of an executable.
function fixture(t, extraLines = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'notices-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const prefix = path.join(dir, 'deps', triplet);
  fs.mkdirSync(path.join(prefix, 'lib'), { recursive: true });
  fs.writeFileSync(path.join(prefix, '.built-from'), 'curl 7.1.2-3; prometheus-cpp 9.9-9; 0123abcd\n');
  fs.writeFileSync(path.join(prefix, 'lib', 'libcurl.a'), '');
  const source = path.join(dir, 'deps', 'src', 'curl-7.1.2-3', 'debian');
  fs.mkdirSync(source, { recursive: true });
  fs.writeFileSync(
    path.join(source, 'copyright'),
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n' +
      'Files: *\nCopyright: 1996 - 2023, Daniel Stenberg\nLicense: curl\n' +
      ' Permission to use, copy, modify, and distribute this software for any purpose.\n'
  );
  const trace = path.join(dir, `gpx_test_linux_${GOARCH[debArch]}.link-inputs`);
  const lines = [
    '/usr/bin/ld: mode elf_x86_64',
    `pkg/CMakeFiles/gpx.dir/main.cc.o`,
    `sdk/log/libsdk_log.a(log.cc.o)`,
    `/usr/lib/${triplet}/libz.a(deflate.o)`,
    `/usr/lib/${triplet}/libz.a(inflate.o)`,
    `(/usr/lib/${triplet}/libc.a)printf.o`,
    `${prefix}/lib/libcurl.a(libcurl_la-easy.o)`,
    ...extraLines,
  ];
  fs.writeFileSync(trace, lines.join('\n') + '\n');
  return { dir, prefix, trace };
}

const skip =
  !GOARCH[debArch] || !fs.existsSync(`/usr/lib/${triplet}/libz.a`) || !fs.existsSync(`/usr/lib/${triplet}/libc.a`);

test('each linked file is listed under its library with version and copyright', { skip }, (t) => {
  const { dir, trace } = fixture(t);
  const out = path.join(dir, 'THIRD_PARTY_NOTICES');
  const w = run('write', out, trace);
  assert.equal(w.status, 0, w.stderr);
  const text = fs.readFileSync(out, 'utf8');
  const arch = debArch;
  assert.match(text, new RegExp(`Executables: gpx_test_linux_${GOARCH[debArch]}\\n`));
  assert.ok(
    text.includes(`Package: libc6-dev ${version('libc6-dev')} (${arch}), Debian source glibc `),
    text.slice(0, 3000)
  );
  assert.ok(text.includes(`Package: zlib1g-dev ${version('zlib1g-dev')} (${arch}), Debian source zlib `));
  assert.ok(
    text.includes(
      `Package: curl 7.1.2-3 (${arch}), Debian source curl 7.1.2-3, built from it by scripts/static-deps.sh`
    )
  );
  // Each archive once, however many of its members were linked.
  assert.equal(text.split(`    ${arch} /usr/lib/${triplet}/libz.a\n`).length, 2);
  assert.ok(text.includes(`    ${arch} /usr/lib/${triplet}/libc.a\n`));
  // Debian's copyright files as they are, and the common licences they name.
  assert.ok(text.includes(fs.readFileSync('/usr/share/doc/zlib1g-dev/copyright', 'utf8').trimEnd()));
  assert.ok(text.includes('License: curl\n Permission to use, copy, modify'));
  assert.ok(text.includes('---- /usr/share/common-licenses/LGPL-2.1 ----'));
  assert.ok(!text.includes('libsdk_log') && !text.includes('main.cc.o'), "the build's own files are not third-party");
  // The contents list the C library first.
  assert.match(text, /Contents\n {2}1\. GNU C Library \(glibc\): /);

  assert.equal(run('check', out, trace).status, 0);
  // Notices written for another link do not cover this one.
  const lacking = text.replace(`    ${arch} /usr/lib/${triplet}/libz.a\n`, '');
  fs.writeFileSync(out, lacking);
  const c = run('check', out, trace);
  assert.equal(c.status, 1);
  assert.match(c.stderr, new RegExp(`links /usr/lib/${triplet}/libz\\.a, which has no entry`));
  // Nor do notices whose entry lost its copyright text.
  fs.writeFileSync(
    out,
    text.replace(/(---- Copyright file: \/usr\/share\/doc\/zlib1g-dev\/copyright ----\n)[^]*?(\n={78})/, '$1$2')
  );
  assert.match(run('check', out, trace).stderr, /zlib: no copyright text/);
});

test('a file no package holds, or a built source without its copyright file, stops the writing', { skip }, (t) => {
  const cases = [
    ['no package', (f) => [path.join(f.dir, 'libmystery.a')], /no Debian package holds .*libmystery\.a/],
    [
      'no copyright of the source built',
      (f) => {
        fs.writeFileSync(path.join(f.prefix, 'lib', 'libprometheus-cpp-core.a'), '');
        return [path.join(f.prefix, 'lib', 'libprometheus-cpp-core.a(registry.o)')];
      },
      /no copyright file for the source package prometheus-cpp 9\.9-9/,
    ],
  ];
  for (const [name, extra, want] of cases) {
    const f = fixture(t);
    fs.appendFileSync(f.trace, extra(f).join('\n') + '\n');
    const out = path.join(f.dir, 'THIRD_PARTY_NOTICES');
    const w = run('write', out, f.trace);
    assert.notEqual(w.status, 0, name);
    assert.match(w.stderr, want, name);
    assert.ok(!fs.existsSync(out), `${name}: nothing written`);
  }
});
