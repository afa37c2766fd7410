// The package's THIRD_PARTY_NOTICES, from what the linker itself says it
// linked: the link launcher (cmake/self-contained-link.sh) keeps the
// linker's --trace of each packaged executable as <executable>.link-inputs.
// Every file named there that is not the build's own (those are named
// relative to the build folder) is traced to the Debian package it came
// from (`dpkg -S`), or, under a scripts/static-deps.sh prefix (a folder with
// a .built-from stamp), to the Debian source package built there. Each
// library gets its packages and versions per architecture, the files linked,
// and the package's copyright file verbatim (/usr/share/doc/<package>/copyright,
// or debian/copyright of the source built); the licence texts those files
// refer to in /usr/share/common-licenses follow at the end.
//
//   node scripts/third-party-notices.js write OUT INPUTS...
//   node scripts/third-party-notices.js check NOTICES INPUTS...
//
// INPUTS are <executable>.link-inputs files; the executable's name ends in
// _linux_amd64, _linux_arm or _linux_arm64. `write` fails when a file cannot
// be traced to a package or a package has no copyright file; `check` prints
// every linked file the notices do not list under a library with a version
// and a licence text, and exits 1 if there is one.
'use strict';

const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const ROOT = path.resolve(__dirname, '..');
const DEBIAN_ARCH = { amd64: 'amd64', arm: 'armhf', arm64: 'arm64' };
const COMMON_LICENSES = '/usr/share/common-licenses';

// Libraries by Debian source package; the cross toolchain's packages are
// the same libraries built for another architecture. Listed first, in this
// order; any other source package follows under its own name.
const LIBRARIES = [
  { name: 'GNU C Library (glibc)', sources: ['glibc', 'cross-toolchain-base'] },
  { name: 'GCC runtime libraries (libstdc++, libgcc, libatomic)', sources: ['gcc-12', 'gcc-12-cross'] },
  { name: 'gRPC (with upb and address_sorting)', sources: ['grpc'] },
  { name: 'Protocol Buffers', sources: ['protobuf'] },
  { name: 'Abseil', sources: ['abseil'] },
  { name: 'OpenSSL', sources: ['openssl'] },
  { name: 'libcurl', sources: ['curl'] },
  { name: 'nghttp2', sources: ['nghttp2'] },
  { name: 'zlib', sources: ['zlib'] },
  { name: 'c-ares', sources: ['c-ares'] },
  { name: 'RE2', sources: ['re2'] },
  { name: 'prometheus-cpp', sources: ['prometheus-cpp'] },
];

// shown names a file as the notices do: relative to the source tree when in
// it (the static-deps prefix and sources), so no build machine's folder shows.
function shown(file) {
  const rel = path.relative(ROOT, file);
  return rel.startsWith('..') || path.isAbsolute(rel) ? file : rel;
}

function fail(message) {
  throw new Error(`third-party-notices: ${message}`);
}

// readInputs returns the executable, its Debian architecture and the linked
// files that are not the build's own, each once, in order.
function readInputs(file) {
  const exe = path.basename(file).replace(/\.link-inputs$/, '');
  const m = /_linux_(amd64|arm|arm64)$/.exec(exe);
  if (!m) {
    fail(`${file}: not an <executable>_linux_<arch>.link-inputs file`);
  }
  if (!fs.existsSync(file)) {
    fail(`${file} is missing: the executable was linked without cmake/self-contained-link.sh's trace; link it again`);
  }
  const files = [];
  for (let line of fs.readFileSync(file, 'utf8').split('\n')) {
    line = line.trim();
    // lld names archive members "archive(member)"; GNU ld may say
    // "(archive)member", and starts with a "ld: mode ..." line.
    let member = /^\((\/.+)\)[^()]*$/.exec(line) || /^(\/.+?)\([^()]*\)$/.exec(line);
    if (member) {
      line = member[1];
    }
    if (!line.startsWith('/') || /:\s/.test(line)) {
      continue;
    }
    const p = path.normalize(line);
    if (!files.includes(p)) {
      files.push(p);
    }
  }
  if (files.length === 0) {
    fail(`${file} names no linked file`);
  }
  return { exe, arch: DEBIAN_ARCH[m[1]], files };
}

// depsPrefix returns the scripts/static-deps.sh prefix file lies in, if any.
function depsPrefix(file) {
  for (let dir = path.dirname(file); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    if (fs.existsSync(path.join(dir, '.built-from'))) {
      return dir;
    }
  }
  return null;
}

// The Debian source packages a static-deps prefix was built from, by its stamp
// ("curl 7.88.1-10+deb12u15; prometheus-cpp 1.0.1-1; <checksum>").
function depsSources(prefix) {
  const stamp = fs.readFileSync(path.join(prefix, '.built-from'), 'utf8');
  return stamp
    .split(';')
    .map((s) => s.trim().split(/\s+/))
    .filter((w) => w.length === 2)
    .map(([source, version]) => ({ source, version }));
}

function dpkgQuery(format, packages) {
  const r = spawnSync('dpkg-query', ['-W', '-f', format, ...packages], { encoding: 'utf8' });
  return r.stdout || '';
}

// The copyright file of the source package built into a static-deps prefix:
// its debian/copyright where scripts/static-deps.sh unpacked it, else that of
// an installed binary package of the same source and version.
function sourceCopyright(prefix, source, version) {
  const unpacked = path.join(path.dirname(prefix), 'src', `${source}-${version}`, 'debian', 'copyright');
  if (fs.existsSync(unpacked)) {
    return unpacked;
  }
  for (const line of dpkgQuery('${Package}\t${source:Package}\t${source:Version}\n', []).split('\n')) {
    const [pkg, src, ver] = line.split('\t');
    const file = `/usr/share/doc/${pkg}/copyright`;
    if (src === source && ver === version && fs.existsSync(file)) {
      return file;
    }
  }
  fail(`no copyright file for the source package ${source} ${version} (${unpacked} is missing)`);
}

// owners maps system files to their packages with one dpkg -S call, trying
// the path as linked, its real path, and its other name across the merged
// /usr (/lib/x <-> /usr/lib/x).
function owners(files) {
  const candidates = new Map();
  for (const f of files) {
    const c = [f];
    try {
      c.push(fs.realpathSync(f));
    } catch {}
    for (const p of [...c]) {
      if (p.startsWith('/usr/')) {
        c.push(p.slice(4));
      } else {
        c.push('/usr' + p);
      }
    }
    candidates.set(f, [...new Set(c)]);
  }
  const all = [...new Set([...candidates.values()].flat())];
  const r = spawnSync('dpkg', ['-S', ...all], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const byPath = new Map();
  for (const line of (r.stdout || '').split('\n')) {
    const m = /^([^:\s][^\s]*(?:, [^\s]+)*): (\/.*)$/.exec(line);
    if (!m || line.startsWith('diversion ')) {
      continue;
    }
    byPath.set(m[2], m[1].split(', '));
  }
  const out = new Map();
  for (const [f, c] of candidates) {
    const hit = c.find((p) => byPath.has(p));
    if (hit) {
      out.set(f, byPath.get(hit));
    }
  }
  return out;
}

function libraryName(source) {
  const known = LIBRARIES.find((l) => l.sources.includes(source));
  return known ? known.name : source;
}

// collect traces every linked file to a package: a map from library name to
// { packages: Map(key -> {package, arch, version, source, sourceVersion,
// copyright, files: [[arch, file]...]}) }.
function collect(inputs) {
  const libraries = new Map();
  const add = (pkg, arch, file) => {
    const name = libraryName(pkg.source);
    if (!libraries.has(name)) {
      libraries.set(name, { packages: new Map() });
    }
    const key = `${pkg.package} ${pkg.version} ${pkg.arch} ${pkg.builtBy || ''}`;
    const pkgs = libraries.get(name).packages;
    if (!pkgs.has(key)) {
      pkgs.set(key, { ...pkg, files: [] });
    }
    pkgs.get(key).files.push([arch, file]);
  };
  for (const input of inputs) {
    const system = [];
    for (const file of input.files) {
      const prefix = depsPrefix(file);
      if (!prefix) {
        system.push(file);
        continue;
      }
      const stem = path.basename(file).replace(/^lib/, '');
      const built = depsSources(prefix).find((s) => stem.startsWith(s.source.replace(/^lib/, '')));
      if (!built) {
        fail(`${file}: none of the sources built in ${prefix} (${depsSources(prefix).map((s) => s.source)})`);
      }
      add(
        {
          package: built.source,
          arch: input.arch,
          builtBy: 'scripts/static-deps.sh',
          version: built.version,
          source: built.source,
          sourceVersion: built.version,
          copyright: sourceCopyright(prefix, built.source, built.version),
        },
        input.arch,
        file
      );
    }
    const owner = owners(system);
    const missing = system.filter((f) => !owner.has(f));
    if (missing.length) {
      fail(`${input.exe}: no Debian package holds ${missing.join(', ')}`);
    }
    const names = [...new Set(system.map((f) => pickPackage(owner.get(f), input.arch)))];
    const info = new Map();
    for (const line of dpkgQuery(
      '${binary:Package}\t${Package}\t${Architecture}\t${Version}\t${source:Package}\t${source:Version}\n',
      names
    ).split('\n')) {
      const [qualified, pkg, arch, version, source, sourceVersion] = line.split('\t');
      if (!line) {
        continue;
      }
      info.set(qualified, { package: pkg, arch, version, source, sourceVersion });
      info.set(`${pkg}:${arch}`, info.get(qualified));
    }
    for (const f of system) {
      const name = pickPackage(owner.get(f), input.arch);
      const pkg = info.get(name) || info.get(`${name}:${input.arch}`);
      if (!pkg) {
        fail(`${f}: dpkg-query knows no package ${name}`);
      }
      const copyright = `/usr/share/doc/${pkg.package}/copyright`;
      if (!fs.existsSync(copyright)) {
        fail(`${pkg.package} has no ${copyright}`);
      }
      add({ ...pkg, copyright }, input.arch, f);
    }
  }
  return libraries;
}

// pickPackage chooses, of the packages dpkg -S names for a file, the one of
// the executable's architecture.
function pickPackage(pkgs, arch) {
  return pkgs.find((p) => p.endsWith(`:${arch}`)) || pkgs.find((p) => !p.includes(':')) || pkgs[0];
}

function sortedLibraries(libraries) {
  const order = (name) => {
    const i = LIBRARIES.findIndex((l) => l.name === name);
    return i < 0 ? LIBRARIES.length : i;
  };
  return [...libraries.keys()].sort((a, b) => order(a) - order(b) || a.localeCompare(b));
}

const RULE = '='.repeat(78);

// distribution names the system the packages come from ("Debian GNU/Linux 12").
function distribution() {
  try {
    const release = fs.readFileSync('/etc/os-release', 'utf8');
    const field = (k) => (new RegExp(`^${k}="?([^"\n]*)"?$`, 'm').exec(release) || [])[1];
    return [field('NAME'), field('VERSION_ID')].filter(Boolean).join(' ') || 'Debian';
  } catch {
    return 'Debian';
  }
}

function render(libraries, inputs) {
  const exes = inputs.map((i) => i.exe);
  const names = sortedLibraries(libraries);
  const out = [];
  out.push(`THIRD-PARTY NOTICES`);
  out.push('');
  out.push(`Executables: ${exes.join(', ')}`);
  out.push('');
  out.push(
    'These executables are linked statically: each carries code of the libraries',
    'listed here, the C library and the C++ runtime included, taken from the',
    `packages of ${distribution()}. The package build writes this file from the`,
    "linker's own list of the files it linked into each executable",
    '(scripts/third-party-notices.js). For each library: the Debian packages',
    'linked from, with their versions and architectures, the files linked, and',
    'the copyright file Debian ships with each package, as it is. The licence',
    'texts those files refer to (/usr/share/common-licenses) follow at the end.',
    '',
    'The GNU C Library is under the GNU Lesser General Public License 2.1: see',
    '"Licence" in README.md for how to relink an executable with a changed C',
    'library from the published source.',
    ''
  );
  out.push('Contents');
  names.forEach((name, i) => {
    const versions = [...libraries.get(name).packages.values()].map(
      (p) => `${p.version} (${[...new Set(p.files.map(([arch]) => arch))].join(', ')})`
    );
    out.push(`  ${i + 1}. ${name}: ${[...new Set(versions)].join(', ')}`);
  });
  const referenced = new Set();
  names.forEach((name, i) => {
    const pkgs = [...libraries.get(name).packages.values()];
    out.push('', RULE, `${i + 1}. ${name}`, RULE, '');
    for (const p of pkgs) {
      const built = p.builtBy ? `, built from it by ${p.builtBy}` : '';
      out.push(`Package: ${p.package} ${p.version} (${p.arch}), Debian source ${p.source} ${p.sourceVersion}${built}`);
      for (const [arch, file] of p.files) {
        out.push(`    ${arch} ${shown(file)}`);
      }
    }
    const texts = new Map();
    for (const p of pkgs) {
      const text = fs.readFileSync(p.copyright, 'utf8');
      if (!texts.has(text)) {
        texts.set(text, []);
      }
      texts.get(text).push(p.copyright);
    }
    for (const [text, files] of texts) {
      const shownFiles = [...new Set(files.map(shown))];
      out.push('', `---- Copyright file: ${shownFiles.join(', ')} ----`, '', text.trimEnd());
      for (const m of text.matchAll(/\/usr\/share\/common-licenses\/([A-Za-z0-9][A-Za-z0-9.+_-]*[A-Za-z0-9+])/g)) {
        referenced.add(m[1]);
      }
    }
  });
  // One text per file, under each name it was referred to by (GPL is GPL-3).
  const licences = new Map();
  for (const l of [...referenced].sort()) {
    const file = path.join(COMMON_LICENSES, l);
    if (!fs.existsSync(file)) {
      continue;
    }
    const real = fs.realpathSync(file);
    if (!licences.has(real)) {
      licences.set(real, []);
    }
    licences.get(real).push(file);
  }
  if (licences.size) {
    out.push('', RULE, 'Licence texts referred to above', RULE);
    for (const [real, files] of [...licences].sort()) {
      out.push('', `---- ${files.join(', ')} ----`, '', fs.readFileSync(real, 'utf8').trimEnd());
    }
  }
  return out.join('\n') + '\n';
}

// parse reads notices back: per library, its versions, files and whether it
// carries copyright text.
function parse(text) {
  const sections = [];
  let cur = null;
  let inCopyright = false;
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line === RULE && /^\d+\. /.test(lines[i + 1] || '') && lines[i + 2] === RULE) {
      cur = { name: lines[i + 1].replace(/^\d+\. /, ''), versions: 0, files: new Set(), copyrightChars: 0 };
      sections.push(cur);
      inCopyright = false;
      i += 2;
      continue;
    }
    if (line === RULE) {
      cur = null;
      continue;
    }
    if (!cur) {
      continue;
    }
    if (line.startsWith('---- Copyright file: ')) {
      inCopyright = true;
      continue;
    }
    if (inCopyright) {
      cur.copyrightChars += line.trim().length;
      continue;
    }
    if (/^Package: \S+ \S+ \(\S+\), Debian source \S+ \S+/.test(line)) {
      cur.versions++;
    }
    const f = /^ {4}(\S+) (\S.*)$/.exec(line);
    if (f) {
      cur.files.add(`${f[1]} ${f[2]}`);
    }
  }
  return sections;
}

// check returns the faults: linked files without an entry, entries without
// a version or copyright text.
function check(text, inputs) {
  const sections = parse(text);
  const faults = [];
  for (const s of sections) {
    if (s.versions === 0) {
      faults.push(`${s.name}: no package version`);
    }
    if (s.copyrightChars < 100) {
      faults.push(`${s.name}: no copyright text`);
    }
  }
  for (const input of inputs) {
    for (const file of input.files) {
      if (!sections.some((s) => s.files.has(`${input.arch} ${shown(file)}`))) {
        faults.push(`${input.exe} (${input.arch}) links ${shown(file)}, which has no entry`);
      }
    }
  }
  if (sections.length === 0) {
    faults.push('no library listed');
  }
  return faults;
}

function main(argv) {
  const [mode, target, ...files] = argv;
  if (!['write', 'check'].includes(mode) || !target || files.length === 0) {
    console.error('usage: third-party-notices.js write OUT INPUTS... | check NOTICES INPUTS...');
    return 2;
  }
  const inputs = files.map(readInputs);
  if (mode === 'write') {
    const text = render(collect(inputs), inputs);
    const faults = check(text, inputs);
    if (faults.length) {
      fail(`the notices written miss: ${faults.join('; ')}`);
    }
    fs.writeFileSync(target, text);
    return 0;
  }
  const faults = check(fs.readFileSync(target, 'utf8'), inputs);
  for (const f of faults) {
    console.error(`THIRD_PARTY_NOTICES: ${f}`);
  }
  return faults.length ? 1 : 0;
}

module.exports = { readInputs, collect, render, check, parse };

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (e) {
    console.error(e.message);
    process.exitCode = 1;
  }
}
