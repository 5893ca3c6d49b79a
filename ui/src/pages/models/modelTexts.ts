// Display names and descriptions of models: the language tables hold them for the well-known ids
// and for the catalogue's entries (ids that contain dots, so they are looked up by path, not by a
// dotted key). A catalogue model's id is its entry (owner/repository) followed by its file name.
import type { i18n as I18n } from 'i18next';
import type { ModelInfo } from './modelRules';

function tableKeys(id: string): string[] {
  const parts = id.split('/');
  return parts.length > 2 ? [id, parts.slice(0, 2).join('/')] : [id];
}

function tableText(i18n: I18n, id: string, field: 'name' | 'description'): string | undefined {
  for (const lng of [i18n.language, 'en']) {
    const bundle = i18n.getResourceBundle(lng, 'translation') as { onboarding?: { models?: Record<string, Record<string, unknown>> } } | undefined;
    for (const key of tableKeys(id)) {
      const text = bundle?.onboarding?.models?.[key]?.[field];
      if (typeof text === 'string' && text) return text;
    }
  }
  return undefined;
}

export const modelDisplayName = (i18n: I18n, m: ModelInfo) => tableText(i18n, m.id, 'name') ?? m.name;

export function modelDisplayDescription(i18n: I18n, m: ModelInfo): string {
  if (m.is_custom) return i18n.t('onboarding.customModelDescription');
  return tableText(i18n, m.id, 'description') ?? m.description;
}
