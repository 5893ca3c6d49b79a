import { describe, expect, it } from 'vitest';
import { createI18n } from '../../i18n';
import { modelDisplayDescription, modelDisplayName } from './modelTexts';
import type { ModelInfo } from './modelRules';
import catalog from '../../../../src/catalog/catalog.json';

const model = (over: Partial<ModelInfo>) => ({ id: 'x', name: 'Record name', description: 'Record description', is_custom: false, ...over }) as ModelInfo;
type Models = Record<string, { name?: string; description: string }>;
type Table = { onboarding: { models: Models } };
const TABLES: Record<string, Table> = Object.fromEntries(
  Object.entries(import.meta.glob<Table>('../../i18n/locales/*/translation.json', { eager: true, import: 'default' })).map(([path, t]) => [path.split('/')[4], t]),
);
const models = (code: string) => TABLES[code].onboarding.models;
// An instance in `code`, its table added as the interface adds it when the language is chosen.
async function inLanguage(code: string) {
  const i18n = createI18n();
  i18n.addResourceBundle(code, 'translation', TABLES[code], true, true);
  await i18n.changeLanguage(code);
  return i18n;
}

describe('model names and descriptions', () => {
  it('come from the interface language, by the catalogue entry of a file or by a well-known id', async () => {
    const i18n = await inLanguage('de');
    const file = model({ id: 'kelvo-models/whisper-small-gguf/ggml-small-q8_0.bin', name: 'Whisper Small (Q8_0)', description: 'Multilingual Whisper, fairly accurate' });
    expect(modelDisplayDescription(i18n, file)).toBe(models('de')['kelvo-models/whisper-small-gguf'].description);
    expect(modelDisplayDescription(i18n, file)).not.toBe(file.description);
    expect(modelDisplayName(i18n, file)).toBe('Whisper Small (Q8_0)');
    const legacy = model({ id: 'parakeet-tdt-0.6b-v2', name: 'parakeet' });
    expect(modelDisplayName(i18n, legacy)).toBe('Parakeet V2');
    expect(modelDisplayDescription(i18n, legacy)).toBe(models('de')['parakeet-tdt-0.6b-v2'].description);
  });

  it('fall back to the record, and a custom model is never described by its record', async () => {
    const i18n = await inLanguage('ja');
    expect(modelDisplayDescription(i18n, model({ id: 'someone/else-gguf/a.gguf' }))).toBe('Record description');
    expect(modelDisplayName(i18n, model({ id: 'someone/else-gguf/a.gguf' }))).toBe('Record name');
    expect(modelDisplayDescription(i18n, model({ id: 'kelvo-models/whisper-small-gguf/x.bin', is_custom: true }))).toBe(i18n.t('onboarding.customModelDescription'));
  });

  it('every catalogue entry is described in every language', () => {
    const entries = (catalog as { models: { id: string }[] }).models.map((m) => m.id);
    expect(entries.length).toBeGreaterThan(60);
    expect(Object.keys(TABLES).length).toBe(38);
    for (const code of Object.keys(TABLES)) expect(entries.filter((k) => !models(code)[k]?.description), code).toEqual([]);
  });
});
