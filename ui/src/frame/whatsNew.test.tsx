import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import { Markdown } from '../components/Markdown';
import { bundledNotes, compareVersions, noteToShow, parseVersion, safeImage, safeLink } from './whatsNew';

describe('versions', () => {
  it.each([[' v1.0.30 ', [1, 0, 30]], ['V2.3.4-beta', [2, 3, 4]], ['1.2', null], ['x1.2.3', null], ['', null], [null, null]])('%s reads as %j', (t, v) => {
    expect(parseVersion(t)).toEqual(v);
  });
  it('compares number by number; unreadable counts as equal', () => {
    expect(compareVersions('1.0.10', '1.0.9')).toBeGreaterThan(0);
    expect(compareVersions('1.2.0', 'v1.10.0')).toBeLessThan(0);
    expect(compareVersions('nonsense', '1.0.0')).toBe(0);
  });
});

describe('noteToShow', () => {
  const notes = bundledNotes({ '/release-notes/1.0.28.md': 'old', '/release-notes/1.0.30.md': 'new', '/release-notes/1.0.31.md': 'future', '/release-notes/draft.md': 'x' });
  it.each<[string, string | null, string | null]>([
    ['1.0.30', '', '1.0.30'], ['1.0.30', '1.0.30', null], ['1.0.30', '1.0.28', '1.0.30'], ['1.0.29', null, '1.0.28'],
    ['1.0.30', 'garbage', '1.0.30'], ['dev', null, null],
  ])('version %s, last seen %s: %s', (app, seen, shown) => {
    expect(noteToShow(notes, app, seen)?.version ?? null).toBe(shown);
  });
  it('shows nothing without notes, as in this release', () => {
    expect(noteToShow([], '1.0.30', '')).toBeNull();
  });
});

describe('links and images', () => {
  it.each([['https://tivok.app/x', 'https://tivok.app/x'], ['mailto:a@b.c', 'mailto:a@b.c'], ['javascript:alert(1)', null], ['/relative', null], ['file:///etc/passwd', null], ['', null]])(
    'link %s', (href, out) => {
      expect(safeLink(href)).toBe(out);
    });
  it.each([['/release-notes/a.png', true], ['/release-notes/../secret.png', false], ['/release-notes\\a.png', false], ['https://x/a.png', false], ['', false]])(
    'image %s', (src, ok) => {
      expect(safeImage(src)).toBe(ok);
    });
});

describe('Markdown', () => {
  const html = (md: string) => renderToStaticMarkup(<Markdown text={md} onOpenLink={() => {}} />);
  it('draws every heading level as a third-level heading and keeps the allowed elements', () => {
    const out = html('# One\n## Two\n### Three\n\n**b** *i* `c`\n\n> quote\n\n- a\n- b\n\n1. x\n\n---\n\n```ts\nlet a = 1;\n```\n');
    expect(out.match(/<h3/g)).toHaveLength(3);
    expect(out).not.toMatch(/<h1|<h2/);
    for (const tag of ['<strong>b</strong>', '<em>i</em>', '<code>c</code>', '<blockquote>', '<ul>', '<ol>', '<hr/>', '<pre><code class="language-ts">'])
      expect(out).toContain(tag);
  });
  it('drops raw HTML and unsafe links and images, and an indented block stays inline code', () => {
    const out = html('<script>alert(1)</script>\n\n[bad](javascript:alert(1)) [good](https://tivok.app) ![x](https://evil/x.png) ![y](/release-notes/y.png)\n\n    indented\n');
    expect(out).not.toMatch(/script|javascript|evil/);
    expect(out).toContain('<span>bad</span>');
    expect(out).toContain('href="https://tivok.app/"');
    expect(out).toContain('src="/release-notes/y.png"');
    expect(out).toContain('loading="lazy"');
    expect(out).not.toContain('<pre>');
  });
});
