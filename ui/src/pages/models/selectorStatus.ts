// The footer model selector's status and its text, worked out from the store's sets.
export type SelectorStatus = 'ready' | 'loading' | 'downloading' | 'verifying' | 'extracting' | 'error' | 'unloaded' | 'none';

export interface SelectorInput {
  status: SelectorStatus;
  error: string | null;
  verifying: string[];
  extracting: string[];
  progress: { id: string; percentage: number }[];
  // The display name of the model being switched to, else of the current one ('' for none).
  modelName: string;
}

export interface SelectorText {
  key: string;
  values?: Record<string, unknown>;
  // A text shown as it stands (the backend's error).
  raw?: string;
}

export function shownStatus(input: Pick<SelectorInput, 'status' | 'verifying' | 'extracting' | 'progress'>): SelectorStatus {
  if (input.verifying.length > 0) return 'verifying';
  if (input.extracting.length > 0) return 'extracting';
  if (input.progress.length > 0) return 'downloading';
  return input.status;
}

const clampPercent = (p: number) => Math.min(100, Math.max(0, Math.round(p)));

export function selectorText(input: SelectorInput): SelectorText {
  const { verifying, extracting, progress, modelName } = input;
  if (verifying.length === 1) return { key: 'modelSelector.verifying', values: { modelName } };
  if (verifying.length > 1) return { key: 'modelSelector.verifyingGeneric' };
  if (extracting.length === 1) return { key: 'modelSelector.extracting', values: { modelName } };
  if (extracting.length > 1) return { key: 'modelSelector.extractingMultiple', values: { count: extracting.length } };
  if (progress.length === 1) return { key: 'modelSelector.downloading', values: { percentage: clampPercent(progress[0].percentage) } };
  if (progress.length > 1) return { key: 'modelSelector.downloadingMultiple', values: { count: progress.length } };
  switch (input.status) {
    case 'ready':
      return modelName ? { key: '', raw: modelName } : { key: 'modelSelector.modelReady' };
    case 'loading':
      return modelName ? { key: 'modelSelector.loading', values: { modelName } } : { key: 'modelSelector.loadingGeneric' };
    case 'error':
      return input.error ? { key: '', raw: input.error } : { key: 'modelSelector.modelError' };
    case 'unloaded':
      return modelName ? { key: '', raw: modelName } : { key: 'modelSelector.modelUnloaded' };
    default:
      return { key: 'modelSelector.noModelDownloadRequired' };
  }
}

export interface ModelStateEvent {
  event_type?: string;
  model_name?: string;
  error?: string;
}

// The status after a "model-state-changed" event; other event types leave it.
export function statusAfterEvent(
  current: { status: SelectorStatus; error: string | null },
  e: ModelStateEvent,
  failedText: string,
): { status: SelectorStatus; error: string | null } {
  switch (e?.event_type) {
    case 'loading_started':
      return { status: 'loading', error: null };
    case 'loading_completed':
      return { status: 'ready', error: null };
    case 'loading_failed':
      return { status: 'error', error: e.error || failedText };
    case 'unloaded':
      return { status: 'unloaded', error: null };
    default:
      return current;
  }
}
