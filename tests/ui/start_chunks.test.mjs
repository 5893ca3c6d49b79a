// The built interface: what each page loads at start (its entry script and the chunks it
// preloads) stays small, and no language but English comes with it; every other language is a
// chunk of its own.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

const dist = process.env.TIVOK_UI_DIST ?? join(import.meta.dirname, '..', '..', 'ui', 'dist');
const LIMIT = 500 * 1024;

// The scripts a page fetches before it runs: <script src> and <link rel="modulepreload">.
function startScripts(page) {
  const html = readFileSync(join(dist, page), 'utf8');
  const refs = [...html.matchAll(/<(?:script[^>]*\ssrc|link[^>]*rel="modulepreload"[^>]*\shref)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(refs.length > 0, `${page} names no script`);
  return refs.map((r) => r.replace(/^\//, ''));
}

const locales = readdirSync(join(dist, 'assets')).filter((f) => /^locale-.+\.js$/.test(f));
const codes = readdirSync(join(import.meta.dirname, '..', '..', 'ui', 'src', 'i18n', 'locales')).filter((c) => c !== 'en');
for (const code of codes) assert.ok(locales.some((f) => f.startsWith(`locale-${code}-`)), `no chunk for ${code}`);

for (const page of ['index.html', 'src/overlay/index.html']) {
  let total = 0;
  for (const script of startScripts(page)) {
    const size = statSync(join(dist, script)).size;
    total += size;
    assert.ok(!/locale-/.test(script), `${page} loads ${script} at start`);
    assert.ok(size < LIMIT, `${page}: ${script} is ${size} bytes, over ${LIMIT}`);
  }
  console.log(`${page}: start scripts ${(total / 1024).toFixed(0)} kB`);
}
console.log('start chunks: ok');
