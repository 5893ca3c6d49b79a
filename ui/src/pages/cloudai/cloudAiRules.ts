// Values the Cloud AI page derives from the settings, the model search and the prompt editor's rules.
import type { AppSettings } from '../../lib/settingsStore';

export interface Provider {
  id: string;
  label: string;
  base_url?: string;
}
export interface Prompt {
  id: string;
  name: string;
  prompt: string;
}

export interface ApiView {
  providers: Provider[];
  selectedId: string;
  provider: Provider | null;
  baseUrl: string;
  apiKey: string;
  model: string;
  modelOptions: string[];
}

export function apiView(s: AppSettings | null, fetched: Record<string, string[]>): ApiView {
  const providers: Provider[] = Array.isArray(s?.post_process_providers) ? s.post_process_providers : [];
  const selectedId: string = s?.post_process_provider_id || providers[0]?.id || 'openai';
  const provider = providers.find((p) => p.id === selectedId) ?? providers[0] ?? null;
  const model = String(s?.post_process_models?.[selectedId] ?? '');
  const seen = new Set<string>();
  const modelOptions: string[] = [];
  for (const name of [...(fetched[selectedId] ?? []), model]) {
    const n = String(name ?? '').trim();
    if (!n || seen.has(n)) continue;
    seen.add(n);
    modelOptions.push(n);
  }
  return {
    providers,
    selectedId,
    provider,
    baseUrl: provider?.base_url ?? '',
    apiKey: String(s?.post_process_api_keys?.[selectedId] ?? ''),
    model,
    modelOptions,
  };
}

// Whether choosing this provider lists its models at once.
export function listsModelsOnChoice(id: string, s: AppSettings | null): boolean {
  if (id === 'apple_intelligence') return false;
  if (id === 'custom') {
    const p = (s?.post_process_providers ?? []).find((x: Provider) => x.id === 'custom');
    return !!p?.base_url?.trim();
  }
  return !!String(s?.post_process_api_keys?.[id] ?? '').trim();
}

const fold = (t: string) => t.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

export interface ModelSearch {
  options: string[];
  create: string | null;
}

// Options holding the typed text anywhere (case and accents ignored), and the typed text itself
// to take when it names neither an option nor the chosen model.
export function searchModels(options: string[], query: string, current: string): ModelSearch {
  const q = query.trim();
  if (!q) return { options, create: null };
  const f = fold(q);
  const shown = options.filter((o) => fold(o).includes(f));
  const lower = q.toLowerCase();
  const known = options.some((o) => o.toLowerCase() === lower) || current.toLowerCase() === lower;
  return { options: shown, create: known ? null : q };
}

export const canUpdatePrompt = (name: string, text: string, stored: Prompt | null) =>
  !!stored && !!name.trim() && !!text.trim() && (name.trim() !== stored.name || text.trim() !== stored.prompt.trim());

export const canCreatePrompt = (name: string, text: string) => !!name.trim() && !!text.trim();

export const canDeletePrompt = (selected: Prompt | null, count: number) => !!selected && count > 1;
