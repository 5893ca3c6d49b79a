import { afterEach, describe, expect, it, vi } from 'vitest';
import { createI18n, interfaceLanguages, switchLanguage, syncInterfaceLanguage } from './index';
import { TABLES } from './tables';
import { LANGUAGES, numberLocale } from './languages';
import INTERFACE_KEYS from './interfaceKeys.json';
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

describe('the interface key list', () => {
  const english = leaves(TABLES.en as Tree);
  // A key the list names plainly may be a plural family in the tables ("1 word", "2 words").
  const present = (own: Map<string, string>, key: string) => own.has(key) || own.has(`${key.replace(PLURAL, '')}_other`);

  it('every listed key is in every table under its own name', () => {
    expect(INTERFACE_KEYS.length).toBe(785);
    for (const [code, table] of Object.entries(TABLES)) {
      const own = leaves(table as Tree);
      expect(INTERFACE_KEYS.filter((k) => !present(own, k)), code).toEqual([]);
    }
  });

  it('the notification texts are translated in every language', () => {
    const notify = [...english.keys()].filter((k) => k.startsWith('notify.'));
    expect(notify.length).toBeGreaterThanOrEqual(18);
    for (const [code, table] of Object.entries(TABLES)) {
      if (code === 'en') continue;
      const own = leaves(table as Tree);
      expect(notify.filter((k) => !own.get(k) || own.get(k) === english.get(k)), code).toEqual([]);
    }
  });

  it('no text names a Mac key or the Mac itself outside the macOS-only texts', () => {
    const macOnly = /^(errors\.micPermissionDenied\.macos|settings\.postProcessing\.api\.appleIntelligence\.|globeKey\.|onboarding\.permissions\.accessibility\.stuck|settings\.advanced\.autoSubmit\.|settings\.advanced\.acceleration\.vocrin\.|settings\.debug\.reliablePaste\.)/;
    const mac = /\bCmd\b|⌘|⌥|\bOption\s*\+|\+\s*Option\b|Right Option|\bMac\b|macOS|\bfn\b|\bFn\b/;
    for (const [code, table] of Object.entries(TABLES)) {
      const found = [...leaves(table as Tree)].filter(([k, v]) => !macOnly.test(k) && mac.test(v)).map(([k]) => k);
      expect(found, code).toEqual([]);
    }
  });

  it('a text writes its numbers in the digits the language formats numbers with', () => {
    // Digits standing alone, not part of a name such as "F9" or "Qwen3".
    const standalone = /(?<![\p{L}\p{N}._\-/])\p{Nd}+(?:[.,]\p{Nd}+)*(?![\p{L}\p{N}])/gu;
    for (const [code, table] of Object.entries(TABLES)) {
      const digits = new Set(new Intl.NumberFormat(numberLocale(code), { useGrouping: false }).format(1234567890));
      const faults = [...leaves(table as Tree)]
        .filter(([, v]) => [...v.replace(/\{\{[^}]*\}\}/g, ' ').matchAll(standalone)].some((m) => [...m[0]].some((c) => /\p{Nd}/u.test(c) && !digits.has(c))))
        .map(([k]) => k);
      expect(faults, code).toEqual([]);
    }
  });

  it('counted texts take the form of their number in every language', async () => {
    const i18n = createI18n();
    const say = (n: number) => i18n.t('today.words', { count: n, formatted: String(n) });
    expect([1, 2, 21].map(say)).toEqual(['1 word', '2 words', '21 words']);
    expect(i18n.t('dictionary.countPro', { count: 1 })).toBe('1 entry');
    const inEnglish = new Map([0, 1, 2, 3, 5, 11, 21, 100].map((n) => [n, say(n)]));
    for (const code of Object.keys(TABLES)) {
      if (code === 'en') continue;
      await switchLanguage(i18n, code);
      for (const [n, en] of inEnglish) {
        const text = say(n);
        expect(text === en || text.includes('{{'), `${code} ${n}: ${text}`).toBe(false);
      }
    }
    await switchLanguage(i18n, 'ru');
    expect([1, 3, 5].map(say)).toEqual(['1 слово', '3 слова', '5 слов']);
    await i18n.changeLanguage('ar');
    expect(say(2)).toBe('كلمتان');
  });

  it('Arabic numbers are formatted in the digits of the Arabic table', async () => {
    const i18n = createI18n();
    await i18n.changeLanguage('ar');
    expect(i18n.t('stats.saved.value', { count: 12345 })).toMatch(/12[,٬]345/);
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
