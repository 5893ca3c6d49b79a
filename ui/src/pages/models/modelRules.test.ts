import { describe, expect, it } from 'vitest';
import {
  findLanguageMismatch, formatModelSize, languageNotes, modelDownloadedDetail, modelSections, nextDownloadStats,
  pickerLanguages, quantizationTag, recommendForLanguage, shownLanguage, spokenLanguageOptions, type ModelInfo,
} from './modelRules';
import { normalizeLanguageCode } from './speechLanguages';

const model = (id: string, fields: Partial<ModelInfo> = {}): ModelInfo => ({
  id, name: id, description: '', filename: `${id}.gguf`, source: { HuggingFace: {} }, size_mb: 500,
  accuracy_score: 0.5, speed_score: 0.5, supported_languages: ['en'], ...fields,
});

describe('language codes', () => {
  it.each([['nb', 'no'], ['fil', 'tl'], ['en-US', 'en'], ['zh-Hant', 'zh'], ['DE', 'de']])('%s reads as %s', (a, b) => {
    expect(normalizeLanguageCode(a)).toBe(b);
  });
});

describe('formatModelSize', () => {
  it.each([
    [1536, '1.5 GB'], [10240, '10 GB'], [99.5, '99.5 MB'], [100.4, '100 MB'], [1023, '1,023 MB'],
    [0, null], [-3, null], [Number.NaN, null], [undefined, null], [Number.POSITIVE_INFINITY, null],
  ])('%s MB gives %s', (mb, text) => {
    expect(formatModelSize(mb, 'en')).toBe(text);
  });
});

describe('quantizationTag', () => {
  it.each([
    ['whisper-small-q5_k_m.gguf', 'Q5_K_M'], ['model.Q8_0.gguf', 'Q8_0'], ['m-IQ4_XS.gguf', 'IQ4_XS'], ['m_f16.gguf', 'F16'],
    ['m-BF16.GGUF', 'BF16'], ['m-q4.gguf', 'Q4'], ['m-F32.gguf', 'F32'], ['mq8_0.gguf', null], ['m-Q8_0.bin', null],
    ['folder', null], [undefined, null],
  ])('%s: %s', (file, tag) => {
    expect(quantizationTag(file)).toBe(tag);
  });
});

describe('recommendForLanguage', () => {
  const ja = [
    model('kelvo-models/big-gguf/a.gguf', { supported_languages: ['ja'], accuracy_score: 0.95, size_mb: 2000 }),
    model('kelvo-models/Fun-ASR-Nano-2512-gguf/f.gguf', { supported_languages: ['ja', 'zh'], accuracy_score: 0.8, size_mb: 900 }),
    model('kelvo-models/huge-gguf/h.gguf', { supported_languages: ['ja'], accuracy_score: 0.99, size_mb: 3000 }),
    model('kelvo-models/old/o.bin', { supported_languages: ['ja'], accuracy_score: 1, source: { Url: 'x' } }),
    model('custom', { supported_languages: ['ja'], accuracy_score: 1, is_custom: true }),
  ];

  it('Japanese prefers the Fun-ASR model; the accurate one stays within 2500 MB', () => {
    const r = recommendForLanguage(ja, 'ja-JP');
    expect(r.recommended?.id).toBe('kelvo-models/Fun-ASR-Nano-2512-gguf/f.gguf');
    expect(r.accurate?.id).toBe('kelvo-models/big-gguf/a.gguf');
    expect(r.others.map((m) => m.id)).toEqual(['kelvo-models/huge-gguf/h.gguf']);
  });

  it('falls back from parakeet v3 to turbo to the first small one to the smallest', () => {
    const base = [
      model('x/large-gguf/l', { accuracy_score: 0.9, size_mb: 3000 }),
      model('x/mid-gguf/m', { accuracy_score: 0.8, size_mb: 1200 }),
      model('x/whisper-large-v3-turbo-gguf/t', { accuracy_score: 0.7, size_mb: 1500 }),
      model('x/parakeet-tdt-0.6b-v3-gguf/p', { accuracy_score: 0.6, size_mb: 600 }),
    ];
    expect(recommendForLanguage(base, 'en').recommended?.id).toBe('x/parakeet-tdt-0.6b-v3-gguf/p');
    expect(recommendForLanguage(base.slice(0, 3), 'en').recommended?.id).toBe('x/whisper-large-v3-turbo-gguf/t');
    expect(recommendForLanguage(base.slice(0, 2), 'en').recommended?.id).toBe('x/mid-gguf/m');
    const allBig = [model('x/a', { size_mb: 5000, accuracy_score: 0.9 }), model('x/b', { size_mb: 4000, accuracy_score: 0.1 })];
    const r = recommendForLanguage(allBig, 'en');
    expect(r.recommended?.id).toBe('x/b');
    expect(r.accurate).toBeNull();
  });

  it('ties sort by speed then size; no candidate gives nothing; empty language lists never qualify', () => {
    const list = [
      model('a', { speed_score: 0.1, size_mb: 2000 }), model('b', { speed_score: 0.9, size_mb: 2000 }),
      model('c', { speed_score: 0.9, size_mb: 1500 }), model('any', { supported_languages: [] }),
    ];
    const r = recommendForLanguage(list, 'en');
    expect([r.recommended, r.accurate, ...r.others].map((m) => m?.id ?? null)).toEqual(['c', null, 'b', 'a']);
    expect(recommendForLanguage(list, 'de')).toEqual({ recommended: null, accurate: null, others: [] });
  });
});

describe('pickerLanguages and notes', () => {
  it('English first, then by English label; legacy, custom and unlabelled codes left out', () => {
    const list = [
      model('a', { supported_languages: ['fr', 'nb', 'de-DE', 'xx'] }), model('b', { supported_languages: ['en', 'fil'] }),
      model('c', { supported_languages: ['ja'], is_custom: true }), model('d', { supported_languages: ['ko'], source: { Url: 'u' } }),
    ];
    expect(pickerLanguages(list)).toEqual(['en', 'tl', 'fr', 'de', 'no']);
  });

  it.each([
    ['en', 'x/whisper', []], ['de', 'x/whisper', ['accuracy']], ['de', 'x/parakeet-v3', []], ['ja', 'x/whisper', ['formatting']],
    ['pl', 'x/whisper', ['formatting', 'accuracy']], ['pl', null, ['formatting']], ['fr-CA', 'x/whisper', ['accuracy']],
  ])('%s with %s: %j', (lang, rec, notes) => {
    expect(languageNotes(lang as string, rec ? model(rec as string) : null)).toEqual(notes);
  });
});

describe('findLanguageMismatch', () => {
  const en = model('en-only', { supported_languages: ['en'] });
  const enDe = model('x/en-de', { supported_languages: ['en', 'de'], accuracy_score: 0.9 });
  const deOnly = model('x/de', { supported_languages: ['de'], accuracy_score: 0.95 });
  const models = [en, enDe, deOnly];

  it('names the missing languages and a model that covers all of mine', () => {
    expect(findLanguageMismatch(en, ['en', 'de'], models)).toEqual({ missing: ['de'], suggestion: enDe });
    expect(findLanguageMismatch(en, ['de', 'ja'], models)).toEqual({ missing: ['de', 'ja'], suggestion: null });
  });

  it('is empty without a model, without languages, or when nothing is missing', () => {
    expect(findLanguageMismatch(null, ['de'], models)).toBeNull();
    expect(findLanguageMismatch(en, [], models)).toBeNull();
    expect(findLanguageMismatch(enDe, ['de', 'en'], models)).toBeNull();
    expect(findLanguageMismatch(model('any', { supported_languages: [] }), ['ja'], models)).toBeNull();
  });
});

describe('modelDownloadedDetail', () => {
  it.each([
    ['kelvo-models/whisper-small-gguf/ggml-small.gguf', 'whisper-small'], ['kelvo-models/Qwen3-ASR-GGUF/x', 'Qwen3-ASR'],
    ['small', 'small'], ['someone/repo-gguf/file', 'other'], ['a/b', 'other'], ['kelvo-models/has space/f', 'other'],
    ['x'.repeat(61), 'other'], ['', 'other'],
  ])('%s gives %s', (id, detail) => {
    expect(modelDownloadedDetail(id)).toBe(detail);
  });
});

describe('nextDownloadStats', () => {
  it('starts at zero, ignores updates within half a second, then smooths the rate', () => {
    const mb = 1048576;
    let s = nextDownloadStats(undefined, 0, 1000);
    expect(s).toEqual({ startTime: 1000, lastUpdate: 1000, totalDownloaded: 0, speed: 0 });
    expect(nextDownloadStats(s, 5 * mb, 1400)).toBe(s);
    s = nextDownloadStats(s, 10 * mb, 2000);
    expect(s.speed).toBeCloseTo(10);
    s = nextDownloadStats(s, 15 * mb, 3000);
    expect(s.speed).toBeCloseTo(0.8 * 10 + 0.2 * 5);
    s = nextDownloadStats(s, 0, 4000);
    expect(s.speed).toBeCloseTo(0.8 * 9);
    expect(s.startTime).toBe(1000);
  });
});

describe('modelSections', () => {
  const list = [
    model('a', { name: 'Alpha', description: 'Fast English', is_downloaded: true }),
    model('b', { name: 'Beta', supports_streaming: true }),
    model('c', { name: 'Gamma', is_custom: true, is_downloaded: true }),
    model('d', { name: 'Delta', is_downloaded: true, supported_languages: ['nb'], supports_translation: true }),
    model('e', { name: 'Legacy', source: { Url: 'u' } }),
    model('f', { name: 'Busy' }),
  ];
  const none = { language: null, streaming: false, translation: false, search: '' };
  const sets = { downloading: { f: true }, extracting: {} };
  const ids = (r: { downloaded: ModelInfo[]; available: ModelInfo[] }) => [r.downloaded.map((m) => m.id), r.available.map((m) => m.id)];

  it.each([
    ['no filter: current first, custom last, legacy hidden', none, 'd', [['d', 'a', 'f', 'c'], ['b']]],
    ['language no matches nb', { ...none, language: 'no' }, '', [['d'], []]],
    ['streaming', { ...none, streaming: true }, '', [[], ['b']]],
    ['translation', { ...none, translation: true }, '', [['d'], []]],
    ['search in name and description', { ...none, search: '  ENGLISH ' }, '', [['a'], []]],
  ])('%s', (_name, filter, current, expected) => {
    expect(ids(modelSections(list, filter, current as string, sets))).toEqual(expected);
  });
});

describe('shownLanguage and spokenLanguageOptions', () => {
  const all = [{ value: 'auto', label: 'Auto Detect' }, { value: 'en', label: 'English' }, { value: 'de', label: 'German' }, { value: 'ja', label: 'Japanese' }];
  it.each<[string, Partial<ModelInfo>, string | undefined, string]>([
    ['any language keeps the stored one', { supported_languages: [] }, 'de-AT', 'de'],
    ['any language, unset, is auto', { supported_languages: [] }, undefined, 'auto'],
    ['a supported stored language', { supported_languages: ['en', 'de'] }, 'de', 'de'],
    ['unsupported with detection gives auto', { supported_languages: ['en', 'ja'], supports_language_detection: true }, 'de', 'auto'],
    ['German stored, English-only model shows English', { supported_languages: ['en'] }, 'de', 'en'],
    ['auto without detection falls to English', { supported_languages: ['ja', 'en'] }, 'auto', 'en'],
    ['else the first language', { supported_languages: ['ja-JP', 'ko'] }, 'de', 'ja'],
  ])('%s', (_n, fields, stored, shown) => {
    expect(shownLanguage(model('m', fields), stored)).toBe(shown);
  });

  it('offers auto only with detection, and everything for a model without a list', () => {
    expect(spokenLanguageOptions(model('m', { supported_languages: ['en', 'ja'] }), all).map((l) => l.value)).toEqual(['en', 'ja']);
    expect(spokenLanguageOptions(model('m', { supported_languages: ['en'], supports_language_detection: true }), all).map((l) => l.value)).toEqual(['auto', 'en']);
    expect(spokenLanguageOptions(model('m', { supported_languages: [] }), all)).toHaveLength(4);
  });
});
