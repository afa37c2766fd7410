// The README of the package, which Grafana's plug-in page and the plug-in
// catalogue show: the part of the repository README between the markers
//   <!-- plugin-page -->  and  <!-- /plugin-page -->
// The catalogue accepts only links that work from any page (http://,
// https://, mailto: or an anchor of the same document), so:
// - pictures with a relative address are left out (the package shows them
//   as the screenshots of plugin.json);
// - other links with a relative address, and anchors of sections outside
//   the part, keep their text and lose the link.
// Fenced code blocks are copied as they are.
//   node scripts/plugin-page-readme.js [README.md]   prints the part
'use strict';

const START = '<!-- plugin-page -->';
const END = '<!-- /plugin-page -->';

// The link pattern of the catalogue's check (any [text](target)).
const LINK = /\[.+?\]\((.+?)\)/g;

const isAbsolute = (target) => /^(https?:\/\/|mailto:)/i.test(target);

// GitHub's anchor of a heading: lower case, punctuation dropped, spaces to hyphens.
function slug(heading) {
  return heading
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, '')
    .replace(/\s/g, '-');
}

function part(markdown) {
  const start = markdown.indexOf(START);
  const end = markdown.indexOf(END);
  if (start < 0 || end < 0 || end < start) {
    throw new Error(`README.md: the plug-in page part (between "${START}" and "${END}") is missing`);
  }
  return markdown.slice(start + START.length, end).replace(/^\n+/, '');
}

// Applies fn to the text outside fenced code blocks.
function outsideCode(text, fn) {
  return text
    .split(/(^```[^\n]*\n[\s\S]*?^```[ \t]*$)/m)
    .map((piece, i) => (i % 2 === 1 ? piece : fn(piece)))
    .join('');
}

function pluginPageReadme(markdown) {
  const text = part(markdown);
  const anchors = new Set();
  outsideCode(text, (t) => {
    for (const m of t.matchAll(/^#{1,6}\s+(.+)$/gm)) {
      anchors.add(slug(m[1]));
    }
    return t;
  });
  const out = outsideCode(text, (t) =>
    t
      // A picture alone on its line goes with its line.
      .replace(/^[ \t]*!\[[^\]]*\]\(([^)\s]+)[^)]*\)[ \t]*\n/gm, (whole, target) => (isAbsolute(target) ? whole : ''))
      .replace(/!\[([^\]]*)\]\(([^)\s]+)[^)]*\)/g, (whole, alt, target) => (isAbsolute(target) ? whole : ''))
      .replace(/\[([^\]]+)\]\(([^)\s]+)[^)]*\)/g, (whole, label, target) => {
        if (isAbsolute(target)) {
          return whole;
        }
        if (target.startsWith('#') && anchors.has(target.slice(1))) {
          return whole;
        }
        return label;
      })
  );
  return out.replace(/\n{3,}/g, '\n\n').replace(/\s*$/, '\n');
}

// The links a README holds that the catalogue refuses, as it finds them.
function refusedLinks(markdown) {
  const refused = [];
  for (const m of markdown.matchAll(LINK)) {
    const target = m[1].trim().split(/\s+/)[0];
    if (!target.startsWith('#') && !isAbsolute(target)) {
      refused.push(target);
    }
  }
  return refused;
}

module.exports = { pluginPageReadme, refusedLinks, slug };

if (require.main === module) {
  const fs = require('fs');
  process.stdout.write(pluginPageReadme(fs.readFileSync(process.argv[2] ?? 'README.md', 'utf8')));
}
