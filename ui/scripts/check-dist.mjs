// Checks the built console against what the dashboard relies on, so that a
// Vite upgrade or an edit of index.html cannot silently break CSRF injection
// or the content security policy. Usage: node scripts/check-dist.mjs <dist directory>

import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: node scripts/check-dist.mjs <dist directory>');
  process.exit(2);
}
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const problems = [];
const expect = (ok, problem) => ok || problems.push(problem);
const count = (text) => html.split(text).length - 1;

// The dashboard replaces this exact text; any other spelling leaves the page without a token.
expect(count('<meta name="csrf-token" content="" />') === 1, 'the CSRF placeholder must appear exactly once, byte for byte');
for (const required of [
  '<meta charset="UTF-8" />',
  '<link rel="icon" type="image/png" href="/icon.png" />',
  '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
  '<meta name="description" content="Brivel Mesh - Zero-trust peer-to-peer mesh network" />',
  '<title>Brivel Mesh</title>',
]) {
  expect(count(required) === 1, `missing or repeated: ${required}`);
}

const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
expect(scripts.length === 1, 'exactly one script element expected');
for (const [, attributes, content] of scripts) {
  expect(content.trim() === '', 'inline script content is blocked by the content security policy');
  expect(/\btype="module"/.test(attributes) && /\bcrossorigin\b/.test(attributes), 'the bundle must be a module script with crossorigin');
  expect(/\bsrc="\/assets\/index-[\w-]+\.js"/.test(attributes), 'the bundle must load from /assets/index-<hash>.js');
}
expect(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/.test(html), 'the style sheet must load from /assets/index-<hash>.css');
expect(!/\son[a-z]+\s*=/i.test(html), 'inline event handlers are blocked by the content security policy');
expect(/<body>\s*<div id="app"><\/div>\s*<\/body>/.test(html), 'the body must hold only <div id="app"></div>');

for (const [, path] of html.matchAll(/(?:src|href)="\/([^"]+)"/g)) {
  expect(existsSync(join(dist, path)), `referenced file missing: /${path}`);
}
for (const file of ['icon.png', 'brivel-icon.png', 'favicon.svg', 'icons.svg', 'logo.webp']) {
  expect(existsSync(join(dist, file)), `missing top-level file: ${file}`);
}
if (existsSync(join(dist, 'icon.png')) && existsSync(join(dist, 'brivel-icon.png'))) {
  expect(readFileSync(join(dist, 'icon.png')).equals(readFileSync(join(dist, 'brivel-icon.png'))), 'brivel-icon.png must equal icon.png');
}

if (problems.length > 0) {
  for (const problem of problems) console.error(`check-dist: ${problem}`);
  process.exit(1);
}
console.log('check-dist: the built console is fit for the dashboard');
