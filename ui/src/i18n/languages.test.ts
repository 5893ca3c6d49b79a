import { describe, expect, it } from 'vitest';
import { availableLanguages, languageDirection, LANGUAGES, resolveInterfaceLanguage } from './languages';

describe('resolveInterfaceLanguage', () => {
  it.each([
    ['zh-Hant', 'zh-TW'], ['zh_HK', 'zh-TW'], ['zh-MO', 'zh-TW'], ['yue', 'zh-TW'], ['zh-tw', 'zh-TW'], ['ZH_TW', 'zh-TW'],
    ['zh-Hans-HK', 'zh'], ['zh_CN', 'zh'], ['zh', 'zh'], ['yue-Hans', 'zh'],
    ['pt-BR', 'pt'], ['en-us', 'en'], ['nb-NO', 'nb'], ['de-AT', 'de'], ['he', 'he'], ['ar-EG', 'ar'],
    ['no', null], ['iw', null], ['xx', null], ['', null], [null, null], [undefined, null],
  ])('%s gives %s', (tag, code) => {
    expect(resolveInterfaceLanguage(tag)).toBe(code);
  });
});

describe('languages', () => {
  it('right to left only for Arabic and Hebrew', () => {
    expect(languageDirection('ar')).toBe('rtl');
    expect(languageDirection('HE-il')).toBe('rtl');
    expect(LANGUAGES.filter((l) => languageDirection(l.code) === 'rtl').map((l) => l.code)).toEqual(['ar', 'he']);
  });

  it('lists 38 by priority; a table without a record sorts last', () => {
    expect(LANGUAGES).toHaveLength(38);
    const list = availableLanguages(['xq', 'de', 'en', 'sl']);
    expect(list.map((l) => l.code)).toEqual(['en', 'de', 'sl', 'xq']);
  });
});
