// What the pages work out from the backend's model records: language support, sizes, tags,
// the recommendation for a language, the language notes and the mismatch with my languages.
import { normalizeLanguageCode, speechLanguageLabel } from './speechLanguages';

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  source?: { HuggingFace?: unknown; Url?: unknown } | 'Local' | string;
  size_mb?: number;
  accuracy_score?: number;
  speed_score?: number;
  is_downloaded?: boolean;
  is_downloading?: boolean;
  is_custom?: boolean;
  is_recommended?: boolean;
  supports_translation?: boolean;
  supports_streaming?: boolean;
  supports_language_selection?: boolean;
  supports_language_detection?: boolean;
  supported_languages?: string[];
  size_is_approximate?: boolean;
}

export type CardStatus = 'downloadable' | 'available' | 'active' | 'switching' | 'downloading' | 'verifying' | 'extracting';

// The organisation that owns the built-in catalogue's model-hub repositories.
export const CATALOG_ORGANISATION = 'kelvo-models';

export const isLegacy = (m: ModelInfo) => typeof m.source === 'object' && m.source !== null && 'Url' in m.source;

export function modelSupportsLanguage(m: ModelInfo, code: string): boolean {
  const wanted = normalizeLanguageCode(code);
  return (m.supported_languages ?? []).some((l) => normalizeLanguageCode(l) === wanted);
}

// A model with no language list covers every language.
export const modelCoversLanguage = (m: ModelInfo, code: string) =>
  (m.supported_languages ?? []).length === 0 || modelSupportsLanguage(m, code);

export function displayLanguages(m: ModelInfo): string[] {
  return [...new Set((m.supported_languages ?? []).map(normalizeLanguageCode))];
}

export function formatModelSize(sizeMb: number | undefined | null, locale?: string): string | null {
  if (sizeMb == null || !Number.isFinite(sizeMb) || sizeMb <= 0) return null;
  const fmt = (n: number, digits: number) =>
    new Intl.NumberFormat(locale, { maximumFractionDigits: digits, minimumFractionDigits: 0 }).format(n);
  if (sizeMb >= 1024) {
    const gb = sizeMb / 1024;
    return `${fmt(gb, gb >= 10 ? 0 : 1)} GB`;
  }
  return `${fmt(sizeMb, sizeMb >= 100 ? 0 : 1)} MB`;
}

const QUANT = /[._-](IQ\d+_\w+|Q\d+(?:_\w+)?|BF16|F16|F32)\.gguf$/i;

export function quantizationTag(filename: string | undefined): string | null {
  const m = QUANT.exec(filename ?? '');
  return m ? m[1].toUpperCase() : null;
}

const candidateOrder = (a: ModelInfo, b: ModelInfo) =>
  (b.accuracy_score ?? 0) - (a.accuracy_score ?? 0) ||
  (b.speed_score ?? 0) - (a.speed_score ?? 0) ||
  (a.size_mb ?? 0) - (b.size_mb ?? 0);

const catalogueModels = (models: ModelInfo[]) => models.filter((m) => !isLegacy(m) && !m.is_custom);

export function pickerLanguages(models: ModelInfo[]): string[] {
  const codes = new Set<string>();
  for (const m of catalogueModels(models))
    for (const l of displayLanguages(m)) if (l !== 'auto' && speechLanguageLabel(l)) codes.add(l);
  const rest = [...codes].filter((c) => c !== 'en').sort((a, b) => speechLanguageLabel(a)!.localeCompare(speechLanguageLabel(b)!));
  return codes.has('en') ? ['en', ...rest] : rest;
}

export interface Recommendation {
  recommended: ModelInfo | null;
  accurate: ModelInfo | null;
  others: ModelInfo[];
}

const PREFERRED: Record<string, string> = {
  ja: 'Fun-ASR-Nano-2512-gguf/',
  zh: 'Fun-ASR-Nano-2512-gguf/',
  ko: 'Fun-ASR-MLT-Nano-2512-gguf/',
  vi: 'Fun-ASR-MLT-Nano-2512-gguf/',
  hi: 'Qwen3-ASR-0.6B-gguf/',
};

export function recommendForLanguage(models: ModelInfo[], language: string): Recommendation {
  const lang = normalizeLanguageCode(language);
  const candidates = catalogueModels(models)
    .filter((m) => modelSupportsLanguage(m, lang))
    .sort(candidateOrder);
  if (candidates.length === 0) return { recommended: null, accurate: null, others: [] };
  const containing = (part: string | undefined) => (part ? candidates.find((m) => m.id.includes(part)) : undefined);
  const smallest = [...candidates].sort((a, b) => (a.size_mb ?? 0) - (b.size_mb ?? 0))[0];
  const recommended =
    containing(PREFERRED[lang]) ??
    containing('parakeet-tdt-0.6b-v3') ??
    containing('whisper-large-v3-turbo-gguf/') ??
    candidates.find((m) => (m.size_mb ?? 0) <= 1000) ??
    smallest;
  const accurate =
    candidates.find(
      (m) => m !== recommended && (m.size_mb ?? 0) <= 2500 && (m.accuracy_score ?? 0) > (recommended.accuracy_score ?? 0),
    ) ?? null;
  const others = candidates.filter((m) => m !== recommended && m !== accurate);
  return { recommended, accurate, others };
}

export type LanguageNote = 'formatting' | 'accuracy';

const FORMATTING_TUNED = new Set(['en', 'de', 'fr', 'es']);
const WELL_COVERED = new Set(['ja', 'zh', 'ko', 'vi', 'hi', 'tr', 'id', 'th', 'ms', 'he', 'ar']);

export function languageNotes(language: string, recommended: ModelInfo | null): LanguageNote[] {
  const lang = normalizeLanguageCode(language);
  if (lang === 'en') return [];
  const notes: LanguageNote[] = [];
  if (!FORMATTING_TUNED.has(lang)) notes.push('formatting');
  if (!WELL_COVERED.has(lang) && recommended && !recommended.id.includes('parakeet')) notes.push('accuracy');
  return notes;
}

export interface Mismatch {
  missing: string[];
  suggestion: ModelInfo | null;
}

export function findLanguageMismatch(current: ModelInfo | null | undefined, myLanguages: string[] | undefined, models: ModelInfo[]): Mismatch | null {
  if (!current || !myLanguages || myLanguages.length === 0) return null;
  const missing = myLanguages.filter((l) => !modelCoversLanguage(current, l));
  if (missing.length === 0) return null;
  const r = recommendForLanguage(models, missing[0]);
  const candidates = [r.recommended, r.accurate, ...r.others].filter((m): m is ModelInfo => m !== null);
  const suggestion = candidates.find((m) => myLanguages.every((l) => modelCoversLanguage(m, l))) ?? null;
  return { missing, suggestion };
}

// The detail of the "model_downloaded" usage event: the catalogue repository's name, never a path.
export function modelDownloadedDetail(id: string, organisation = CATALOG_ORGANISATION): string {
  const parts = id.split('/');
  let detail = 'other';
  if (parts.length === 3 && parts[0] === organisation) detail = parts[1].replace(/-gguf$/i, '');
  else if (parts.length === 1) detail = id;
  return /^[A-Za-z0-9._-]{1,60}$/.test(detail) ? detail : 'other';
}

export interface DownloadStats {
  startTime: number;
  lastUpdate: number;
  totalDownloaded: number;
  speed: number;
}

const MIB = 1048576;

export function nextDownloadStats(previous: DownloadStats | undefined, downloaded: number, now: number): DownloadStats {
  if (!previous) return { startTime: now, lastUpdate: now, totalDownloaded: downloaded, speed: 0 };
  const elapsed = (now - previous.lastUpdate) / 1000;
  if (elapsed <= 0.5) return previous;
  const rate = Math.max(0, (downloaded - previous.totalDownloaded) / MIB / elapsed);
  const speed = previous.speed > 0 ? 0.8 * previous.speed + 0.2 * rate : rate;
  return { ...previous, lastUpdate: now, totalDownloaded: downloaded, speed };
}

export interface ModelFilter {
  language: string | null;
  streaming: boolean;
  translation: boolean;
  search: string;
}

export interface ModelSets {
  downloading: Record<string, boolean>;
  extracting: Record<string, boolean>;
}

// The Models page's two sections after filtering.
export function modelSections(models: ModelInfo[], filter: ModelFilter, current: string, sets: ModelSets) {
  const search = filter.search.trim().toLowerCase();
  const listed = models.filter((m) => {
    if (isLegacy(m) && !m.is_downloaded) return false;
    if (filter.language && !modelSupportsLanguage(m, filter.language)) return false;
    if (filter.streaming && !m.supports_streaming) return false;
    if (filter.translation && !m.supports_translation) return false;
    if (search && !`${m.name} ${m.description}`.toLowerCase().includes(search)) return false;
    return true;
  });
  const isHere = (m: ModelInfo) => m.is_custom || m.is_downloaded || sets.downloading[m.id] || sets.extracting[m.id];
  const rank = (m: ModelInfo) => (m.id === current ? 0 : m.is_custom ? 2 : 1);
  const downloaded = listed
    .map((m, i) => ({ m, i }))
    .filter(({ m }) => isHere(m))
    .sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i)
    .map(({ m }) => m);
  const available = listed.filter((m) => !isHere(m));
  return { downloaded, available };
}

// The language the spoken-language selector shows for a model; the stored value stays as it is.
export function shownLanguage(m: ModelInfo, stored: string | undefined): string {
  const value = stored || 'auto';
  const list = m.supported_languages ?? [];
  if (list.length === 0 || (value !== 'auto' && modelSupportsLanguage(m, value))) return value === 'auto' ? 'auto' : normalizeLanguageCode(value);
  if (m.supports_language_detection) return 'auto';
  if (modelSupportsLanguage(m, 'en')) return 'en';
  return normalizeLanguageCode(list[0]);
}

// The selector's options: every language for a model without a list, else the model's own
// languages, with "auto" only for a model that detects the language.
export function spokenLanguageOptions(m: ModelInfo, all: readonly { value: string; label: string }[]) {
  if ((m.supported_languages ?? []).length === 0) return [...all];
  return all.filter((l) => (l.value === 'auto' ? m.supports_language_detection === true : modelSupportsLanguage(m, l.value)));
}
