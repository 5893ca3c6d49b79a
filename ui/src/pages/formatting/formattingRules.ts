// The Formatting page's option lists and texts worked out from the records.
export const MODES = ['verbatim', 'light', 'clean', 'polished'] as const;
export const TONES = ['none', 'casual', 'professional', 'formal'] as const;
export const OUTPUT_LANGUAGES = ['en', 'de', 'fr', 'es', 'it', 'pt', 'nl', 'pl', 'sv', 'da', 'fi', 'cs', 'el', 'hi'];

export interface Snippet {
  trigger: string;
  text: string;
}

// In the interface language's number format ("2,6 GB" in German), so that every size on a page reads alike.
export function modelSizeText(bytes: number, locale = 'en'): string {
  const fmt = (n: number, digits: number) =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }).format(n);
  return bytes >= 1e9 ? `${fmt(bytes / 1e9, 1)} GB` : `${fmt(Math.round(bytes / 1e6), 0)} MB`;
}

// The eight per-application choices: default, three modes with no tone, polished with each tone.
export function appStyleOptions(): { value: string; mode?: string; tone?: string }[] {
  const out: { value: string; mode?: string; tone?: string }[] = [{ value: 'default' }];
  for (const mode of MODES) {
    if (mode !== 'polished') out.push({ value: `${mode}:none`, mode, tone: 'none' });
    else for (const tone of TONES) out.push({ value: `polished:${tone}`, mode, tone });
  }
  return out;
}

// The applications to list: the statistics' top apps, then the styled ones not among them.
export function appsToList(topApps: { id: string; name: string }[], styles: Record<string, unknown> | undefined) {
  const ids = new Set(topApps.map((a) => a.id));
  return [...topApps.map((a) => ({ id: a.id, name: a.name })), ...Object.keys(styles ?? {}).filter((id) => !ids.has(id)).map((id) => ({ id, name: id }))];
}

export type AddResult = { kind: 'ignored' } | { kind: 'duplicate'; trigger: string } | { kind: 'added'; list: Snippet[] };

export function addSnippet(list: Snippet[], trigger: string, text: string): AddResult {
  const t = trigger.trim();
  if (!t || !text.trim()) return { kind: 'ignored' };
  if (list.some((s) => s.trigger.toLowerCase() === t.toLowerCase())) return { kind: 'duplicate', trigger: t };
  return { kind: 'added', list: [...list, { trigger: t, text }] };
}

export const removeSnippet = (list: Snippet[], trigger: string) => list.filter((s) => s.trigger !== trigger);
