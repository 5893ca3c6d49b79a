// The localisation instance every page shares: 38 tables bundled with the shared script,
// English as start and fallback, numbers in the current language's format.
import i18next, { type i18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { availableLanguages, languageDirection, numberLocale, resolveInterfaceLanguage } from './languages';
import { commands } from '../lib/commands';

const modules = import.meta.glob<{ default: Record<string, unknown> }>('./locales/*/translation.json', { eager: true });

export const TABLES: Record<string, Record<string, unknown>> = Object.fromEntries(
  Object.entries(modules).map(([path, mod]) => [path.split('/')[2], mod.default]),
);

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
    resources: Object.fromEntries(Object.entries(TABLES).map(([code, table]) => [code, { translation: table }])),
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

export const interfaceLanguages = () => availableLanguages(Object.keys(TABLES));

// The system's preferred language, as the web view reports it.
export function systemLocale(): string | null {
  return typeof navigator !== 'undefined' ? navigator.language || null : null;
}

export async function syncInterfaceLanguage(instance: i18n = i18n, locale: () => string | null = systemLocale): Promise<void> {
  try {
    const r = await commands.getAppSettings();
    const wanted = r.status === 'ok' ? (r.data?.app_language as string | undefined) : undefined;
    if (r.status === 'ok' && wanted) {
      const code = resolveInterfaceLanguage(wanted);
      if (code && code !== instance.language) await instance.changeLanguage(code);
      return;
    }
    const code = resolveInterfaceLanguage(locale());
    if (code && code !== instance.language) await instance.changeLanguage(code);
  } catch (e) {
    console.warn('Failed to sync language from settings:', e);
  }
}
