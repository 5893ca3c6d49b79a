// The interface languages, in priority order.
export interface LanguageInfo {
  code: string;
  name: string;
  nativeName: string;
  priority: number;
}

export const LANGUAGES: readonly LanguageInfo[] = [
  ['en', 'English', 'English'], ['zh', 'Simplified Chinese', '简体中文'], ['zh-TW', 'Traditional Chinese', '繁體中文'],
  ['es', 'Spanish', 'Español'], ['fr', 'French', 'Français'], ['de', 'German', 'Deutsch'], ['ja', 'Japanese', '日本語'],
  ['ko', 'Korean', '한국어'], ['vi', 'Vietnamese', 'Tiếng Việt'], ['pl', 'Polish', 'Polski'], ['it', 'Italian', 'Italiano'],
  ['ru', 'Russian', 'Русский'], ['uk', 'Ukrainian', 'Українська'], ['pt', 'Portuguese', 'Português'],
  ['cs', 'Czech', 'Čeština'], ['tr', 'Turkish', 'Türkçe'], ['ar', 'Arabic', 'العربية'], ['he', 'Hebrew', 'עברית'],
  ['sv', 'Swedish', 'Svenska'], ['bg', 'Bulgarian', 'Български'], ['nl', 'Dutch', 'Nederlands'], ['ne', 'Nepali', 'नेपाली'],
  ['hi', 'Hindi', 'हिन्दी'], ['da', 'Danish', 'Dansk'], ['ca', 'Catalan', 'Català'], ['id', 'Indonesian', 'Bahasa Indonesia'],
  ['el', 'Greek', 'Ελληνικά'], ['ro', 'Romanian', 'Română'], ['hu', 'Hungarian', 'Magyar'], ['fi', 'Finnish', 'Suomi'],
  ['nb', 'Norwegian Bokmål', 'Norsk bokmål'], ['hr', 'Croatian', 'Hrvatski'], ['sk', 'Slovak', 'Slovenčina'],
  ['et', 'Estonian', 'Eesti'], ['lv', 'Latvian', 'Latviešu'], ['lt', 'Lithuanian', 'Lietuvių'], ['mt', 'Maltese', 'Malti'],
  ['sl', 'Slovenian', 'Slovenščina'],
].map(([code, name, nativeName], i) => ({ code, name, nativeName, priority: i + 1 }));

const RTL = new Set(['ar', 'he']);

// Tables whose texts write numbers in Western digits even where the platform's default for the
// language may be another digit system, so that a text never mixes two.
const LATIN_DIGITS = new Set(['ar']);

// The locale to format numbers with for an interface language.
export function numberLocale(code: string): string {
  return LATIN_DIGITS.has(code.split(/[-_]/)[0].toLowerCase()) ? `${code}-u-nu-latn` : code;
}

export function languageDirection(code: string): 'rtl' | 'ltr' {
  return RTL.has(code.split(/[-_]/)[0].toLowerCase()) ? 'rtl' : 'ltr';
}

// The table to use for a locale tag, or null when none fits.
export function resolveInterfaceLanguage(tag: string | null | undefined, codes: readonly string[] = LANGUAGES.map((l) => l.code)): string | null {
  if (!tag) return null;
  const normal = tag.toLowerCase().replace(/_/g, '-');
  const parts = normal.split('-');
  const byLower = new Map(codes.map((c) => [c.toLowerCase(), c]));
  const whole = byLower.get(normal);
  if (whole) return whole;
  let candidate = parts[0];
  const has = (p: string) => parts.slice(1).includes(p);
  if (candidate === 'zh') {
    if (has('hant') || (!has('hans') && (has('tw') || has('hk') || has('mo')))) candidate = 'zh-tw';
  } else if (candidate === 'yue') {
    candidate = has('hans') ? 'zh' : 'zh-tw';
  }
  return byLower.get(candidate) ?? null;
}

// The languages that have a table, sorted by priority; unknown tables sort last by name.
export function availableLanguages(tables: readonly string[]): LanguageInfo[] {
  const known = new Map(LANGUAGES.map((l) => [l.code, l]));
  const list = tables.map((code) => {
    const info = known.get(code);
    if (!info) console.warn(`Language table ${code} has no language record`);
    return info ?? { code, name: code, nativeName: code, priority: Number.POSITIVE_INFINITY };
  });
  return list.sort((a, b) => a.priority - b.priority || a.name.localeCompare(b.name));
}
