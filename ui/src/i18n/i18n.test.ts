import { afterEach, describe, expect, it, vi } from 'vitest';
import { createI18n, interfaceLanguages, syncInterfaceLanguage } from './index';
import { TABLES } from './tables';
import { LANGUAGES } from './languages';
import { setTransport } from '../lib/transport';
import { FakeTransport, Refusal } from '../test/fakeTransport';

afterEach(() => setTransport(null));

type Tree = { [k: string]: string | Tree };
function leaves(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
  }
  return out;
}
const placeholders = (s: string) => [...s.matchAll(/\{\{\s*([a-zA-Z]+)\s*\}\}/g)].map((m) => m[1]).sort();
const PLURAL = /_(zero|one|two|few|many|other)$/;
const tags = (s: string) => [...s.matchAll(/<\/?([a-z]+)>/g)].map((m) => m[0]).sort();

describe('translation tables', () => {
  const english = leaves(TABLES.en as Tree);

  it('there is one table per interface language', () => {
    expect(Object.keys(TABLES).sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
    expect(interfaceLanguages().map((l) => l.code)).toEqual(LANGUAGES.map((l) => l.code));
  });

  // Every mismatch of a table is collected and compared once: tens of thousands of single
  // expectations would take longer than the test's time on a busy machine.
  it('every table has every English key, with the same placeholders and tags', () => {
    const englishBases = new Map<string, string>();
    for (const [k, v] of english) englishBases.set(k.replace(PLURAL, ''), v);
    const same = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
    for (const [code, table] of Object.entries(TABLES)) {
      const own = leaves(table as Tree);
      const ownBases = new Set([...own.keys()].map((k) => k.replace(PLURAL, '')));
      const faults: string[] = [];
      for (const [key, text] of english) {
        const base = key.replace(PLURAL, '');
        if (PLURAL.test(key)) {
          if (!ownBases.has(base)) faults.push(`missing ${base}`);
          if (!own.has(`${base}_other`)) faults.push(`missing ${base}_other`);
          continue;
        }
        if (!own.has(key)) {
          faults.push(`missing ${key}`);
          continue;
        }
        const mine = own.get(key) ?? '';
        if (!same(placeholders(mine), placeholders(text))) faults.push(`placeholders of ${key}`);
        if (!same(tags(mine), tags(text))) faults.push(`tags of ${key}`);
      }
      for (const [key, text] of own) {
        const ref = englishBases.get(key.replace(PLURAL, ''));
        if (ref === undefined) {
          faults.push(`${key}, which English lacks`);
          continue;
        }
        // A plural form may drop the count (Arabic "_one": "minute"), never add a placeholder.
        const allowed = placeholders(ref).concat(['count']);
        for (const p of placeholders(text)) if (!allowed.includes(p)) faults.push(`placeholder ${p} in ${key}`);
      }
      expect(faults, code).toEqual([]);
    }
  }, 60_000);

  it('each plural family has every form the language distinguishes', () => {
    const bases = [...english.keys()].filter((k) => k.endsWith('_other')).map((k) => k.slice(0, -6));
    for (const [code, table] of Object.entries(TABLES)) {
      const own = leaves(table as Tree);
      for (const category of new Intl.PluralRules(code).resolvedOptions().pluralCategories)
        for (const base of bases) expect(own.has(`${base}_${category}`), `${code}: ${base}_${category}`).toBe(true);
    }
  });

  it('the other tables are translations, not copies of English', () => {
    for (const [code, table] of Object.entries(TABLES)) {
      if (code === 'en') continue;
      const own = leaves(table as Tree);
      const same = [...english].filter(([k, v]) => own.get(k) === v && placeholders(v).length === 0 && v.length > 12);
      expect(same.length, `${code} copies ${same.map(([k]) => k).join(', ')}`).toBeLessThanOrEqual(english.size / 10);
    }
  });
});

describe('lookup', () => {
  it('falls back to English, then the default value, then the key', async () => {
    const i18n = createI18n();
    i18n.addResourceBundle('de', 'translation', { only: { de: 'nur deutsch' } }, true, true);
    await i18n.changeLanguage('de');
    i18n.addResourceBundle('en', 'translation', { only: { en: 'english only' } }, true, true);
    expect(i18n.t('only.en')).toBe('english only');
    expect(i18n.t('missing.key', { defaultValue: 'fallback' })).toBe('fallback');
    expect(i18n.t('missing.key')).toBe('missing.key');
    expect(i18n.t('only.de')).toBe('nur deutsch');
  });

  it('chooses plural forms by the language', async () => {
    const i18n = createI18n();
    const forms = (lng: string, list: string[]) =>
      i18n.addResourceBundle(lng, 'translation', { p: Object.fromEntries(list.map((f) => [`n_${f}`, f])) }, true, true);
    forms('ar', ['zero', 'one', 'two', 'few', 'many', 'other']);
    forms('ru', ['one', 'few', 'many', 'other']);
    await i18n.changeLanguage('ar');
    expect(i18n.t('p.n', { count: 2 })).toBe('two');
    expect(i18n.t('p.n', { count: 0 })).toBe('zero');
    await i18n.changeLanguage('ru');
    expect(i18n.t('p.n', { count: 5 })).toBe('many');
    expect(i18n.t('p.n', { count: 3 })).toBe('few');
    await i18n.changeLanguage('en');
    expect(i18n.t('stats.saved.value', { count: 1 })).toBe('1 minute');
  });

  it('formats numbers in the language, except pid and n', async () => {
    const i18n = createI18n();
    expect(i18n.t('stats.saved.value', { count: 12345 })).toBe('12,345 minutes');
    expect(i18n.t('settings.sound.channel.channel', { n: 12345 })).toBe('Channel 12345');
    expect(i18n.t('settings.debug.keyboardDiagnostic.holder', { name: 'a<b>', pid: 12345 })).toBe('held by a<b> (pid 12345)');
    await i18n.changeLanguage('de');
    expect(i18n.t('stats.saved.value', { count: 12345 })).toContain('12.345');
  });
});

describe('syncInterfaceLanguage', () => {
  function withDocument() {
    const root = { dir: 'ltr', lang: 'en' };
    vi.stubGlobal('document', { documentElement: root });
    return root;
  }

  it('switches to the setting and sets the direction', async () => {
    const root = withDocument();
    const i18n = createI18n();
    setTransport(new FakeTransport({ get_app_settings: () => ({ app_language: 'he' }) }));
    await syncInterfaceLanguage(i18n, () => 'fr-FR');
    expect(i18n.language).toBe('he');
    expect(root).toEqual({ dir: 'rtl', lang: 'he' });
    await i18n.changeLanguage('en');
    expect(root).toEqual({ dir: 'ltr', lang: 'en' });
    vi.unstubAllGlobals();
  });

  it.each([
    ['an empty setting uses the system locale', { app_language: '' }, 'de-AT', 'de'],
    ['a refused read uses the system locale', new Refusal('no'), 'de-AT', 'de'],
    ['an unknown code leaves English, whatever the system says', { app_language: 'xx' }, 'fr-FR', 'en'],
  ])('%s', async (_name, answer, locale, expected) => {
    withDocument();
    const i18n = createI18n();
    setTransport(new FakeTransport({ get_app_settings: () => answer }));
    await syncInterfaceLanguage(i18n, () => locale);
    expect(i18n.language).toBe(expected);
    vi.unstubAllGlobals();
  });

  it('a thrown failure keeps the language and warns', async () => {
    const i18n = createI18n();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    setTransport(new FakeTransport({}));
    await syncInterfaceLanguage(i18n, () => 'de');
    expect(i18n.language).toBe('en');
    expect(warn.mock.calls[0][0]).toBe('Failed to sync language from settings:');
    warn.mockRestore();
  });
});
