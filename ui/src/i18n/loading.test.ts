import { describe, expect, it } from 'vitest';
import { createI18n, interfaceLanguages, loadLanguage, switchLanguage, TABLE_CODES } from './index';
import { LANGUAGES } from './languages';
import { TABLES } from './tables';

describe('loading the tables', () => {
  it('starts with English only and fetches a table when its language is chosen', async () => {
    const i18n = createI18n();
    expect(i18n.hasResourceBundle('en', 'translation')).toBe(true);
    expect(i18n.hasResourceBundle('de', 'translation')).toBe(false);
    await switchLanguage(i18n, 'de');
    expect(i18n.language).toBe('de');
    expect(i18n.t('firstRun.download.retry')).toBe('Erneut versuchen');
    expect(i18n.hasResourceBundle('fr', 'translation')).toBe(false);
    // A code without a table changes nothing.
    await switchLanguage(i18n, 'xx');
    expect(i18n.language).toBe('de');
  });

  it('every interface language has a table, and the loaded one is the whole table', async () => {
    expect([...TABLE_CODES].sort()).toEqual(LANGUAGES.map((l) => l.code).sort());
    expect(interfaceLanguages().map((l) => l.code)).toEqual(LANGUAGES.map((l) => l.code));
    const i18n = createI18n();
    for (const code of TABLE_CODES) {
      expect(await loadLanguage(i18n, code), code).toBe(true);
      expect(i18n.getResourceBundle(code, 'translation'), code).toEqual(TABLES[code]);
    }
  });
});
