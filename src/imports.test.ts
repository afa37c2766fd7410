/// <reference types="node" />
import { readdirSync, readFileSync } from 'fs';
import path from 'path';

// The modules of src/ and the modules of src/ each imports at run time.
// Imports written as "import type" are erased by the build and left out;
// a module that needs another's types only says so that way.
function moduleGraph(): Map<string, string[]> {
  const files = (readdirSync(__dirname, { recursive: true }) as string[])
    .filter((f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f))
    .map((f) => path.join(__dirname, f));
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const text = readFileSync(file, 'utf8');
    const targets: string[] = [];
    for (const m of text.matchAll(/^(?:import|export)\s+(type\s+)?[^;]*?from\s+'(\.[^']*)'/gm)) {
      if (m[1]) {
        continue;
      }
      const base = path.resolve(path.dirname(file), m[2]);
      const target = [`${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts')].find((t) => files.includes(t));
      if (target) {
        targets.push(target);
      }
    }
    graph.set(file, targets);
  }
  return graph;
}

/** Every cycle of the graph, once, each as the modules along it. */
function cycles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const done = new Set<string>();
  const walk = (node: string, trail: string[]) => {
    const at = trail.indexOf(node);
    if (at >= 0) {
      found.push(trail.slice(at));
      return;
    }
    if (done.has(node)) {
      return;
    }
    for (const next of graph.get(node) ?? []) {
      walk(next, [...trail, node]);
    }
    done.add(node);
  };
  for (const node of graph.keys()) {
    walk(node, []);
  }
  return found;
}

describe('the modules of the front end', () => {
  it('import each other without a loop', () => {
    const graph = moduleGraph();
    // The reading of imports works: the module imports the data source.
    expect(graph.get(path.join(__dirname, 'module.ts'))).toContain(path.join(__dirname, 'datasource.ts'));
    expect(cycles(graph).map((c) => c.map((f) => path.relative(__dirname, f)))).toEqual([]);
  });

  it('finds a loop where there is one', () => {
    const graph = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['a']],
      ['d', ['a']],
    ]);
    expect(cycles(graph)).toEqual([['a', 'b', 'c']]);
  });
});
