// The localisation instance every page shares. English (start and fallback) comes with the shared
// script; every other table is a chunk of its own, fetched when its language is chosen.
import i18next, { type i18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import english from './locales/en/translation.json';
import { availableLanguages, languageDirection, numberLocale, resolveInterfaceLanguage } from './languages';
import { readSettings, type SettingsRead } from '../lib/startSettings';

type Table = Record<string, unknown>;

const loaders = import.meta.glob<Table>(['./locales/*/translation.json', '!./locales/en/translation.json'], { import: 'default' });
const LOADERS: Record<string, () => Promise<Table>> = Object.fromEntries(
  Object.entries(loaders).map(([path, load]) => [path.split('/')[2], load]),
);

// The codes that have a table, English first.
export const TABLE_CODES: readonly string[] = ['en', ...Object.keys(LOADERS)];

// Adds the table of `code` to the instance unless it is there already; false when there is no
// such table or it could not be fetched (the interface then stays in the language it has).
export async function loadLanguage(instance: i18n, code: string): Promise<boolean> {
  if (instance.hasResourceBundle(code, 'translation')) return true;
  const load = LOADERS[code];
  if (!load) return false;
  try {
    instance.addResourceBundle(code, 'translation', await load(), true, true);
    return true;
  } catch (e) {
    console.warn(`Failed to load the ${code} texts:`, e);
    return false;
  }
}

// Fetches the table, then switches to it.
export async function switchLanguage(instance: i18n, code: string): Promise<void> {
  if (await loadLanguage(instance, code)) await instance.changeLanguage(code);
}

// Values named like these are identifiers, not quantities: inserted as they are.
const VERBATIM = new Set(['pid', 'n']);

export function formatValue(value: unknown, lng: string | undefined, name: string): string {
  if (typeof value === 'number' && !VERBATIM.has(name)) {
    try {
      return new Intl.NumberFormat(numberLocale(lng ?? 'en')).format(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

export function createI18n(): i18n {
  const instance = i18next.createInstance();
  void instance.use(initReactI18next).init({
    resources: { en: { translation: english as Table } },
    lng: 'en',
    fallbackLng: 'en',
    initAsync: false,
    interpolation: {
      escapeValue: false,
      prefix: '{{',
      suffix: '}}',
      alwaysFormat: true,
      format: (value: unknown, _format: unknown, lng: string | undefined, options?: { interpolationkey?: string }) =>
        formatValue(value, lng, options?.interpolationkey ?? ''),
    },
    react: { useSuspense: false },
    returnNull: false,
  } as Parameters<typeof instance.init>[0]);
  // The built-in formatter only acts on "{{value, format}}": every value goes through ours.
  instance.services.interpolator.format = (value: unknown, _f: unknown, lng?: string, options?: { interpolationkey?: string }) =>
    formatValue(value, lng, options?.interpolationkey ?? '');
  instance.on('languageChanged', (lng) => applyDirection(lng));
  return instance;
}

export function applyDirection(lng: string) {
  if (typeof document === 'undefined') return;
  document.documentElement.dir = languageDirection(lng);
  document.documentElement.lang = lng;
}

export const i18n = createI18n();

export const interfaceLanguages = () => availableLanguages(TABLE_CODES);

// The system's preferred language, as the web view reports it.
export function systemLocale(): string | null {
  return typeof navigator !== 'undefined' ? navigator.language || null : null;
}

export async function syncInterfaceLanguage(
  instance: i18n = i18n,
  locale: () => string | null = systemLocale,
  read: SettingsRead = readSettings,
): Promise<void> {
  try {
    const r = await read();
    const wanted = r.status === 'ok' ? (r.data?.app_language as string | undefined) : undefined;
    if (r.status === 'ok' && wanted) {
      const code = resolveInterfaceLanguage(wanted);
      if (code && code !== instance.language) await switchLanguage(instance, code);
      return;
    }
    const code = resolveInterfaceLanguage(locale());
    if (code && code !== instance.language) await switchLanguage(instance, code);
  } catch (e) {
    console.warn('Failed to sync language from settings:', e);
  }
}
