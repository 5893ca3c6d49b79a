// ModelStore: the window's one view of the speech models, their downloads and the selection,
// kept current by the backend's model events.
import { create } from 'zustand';
import { commands, type ResultEnvelope } from '../../lib/commands';
import { listen } from '../../lib/transport';
import { showToast } from '../../lib/toast';
import { modelDownloadedDetail, nextDownloadStats, type DownloadStats, type ModelInfo } from './modelRules';

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

type Flags = Record<string, boolean>;

// Why the last download of a model failed; `offline` when no server could be reached.
export interface DownloadFailure {
  error: string;
  offline: boolean;
}

export interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Flags;
  verifyingModels: Flags;
  extractingModels: Flags;
  downloadProgress: Record<string, DownloadProgress>;
  downloadStats: Record<string, DownloadStats>;
  downloadErrors: Record<string, DownloadFailure>;
  loading: boolean;
  initialized: boolean;
  isRescanning: boolean;

  initialize(): Promise<void>;
  loadModels(): Promise<void>;
  loadCurrentModel(): Promise<void>;
  rescanLocalModels(): Promise<void>;
  selectModel(id: string): Promise<boolean>;
  downloadModel(id: string): Promise<boolean>;
  cancelDownload(id: string): Promise<boolean>;
  deleteModel(id: string): Promise<boolean>;
  getModel(id: string): ModelInfo | undefined;
  isDownloading(id: string): boolean;
  isVerifying(id: string): boolean;
  isExtracting(id: string): boolean;
  progressOf(id: string): DownloadProgress | undefined;
}

const without = <T,>(map: Record<string, T>, id: string) => {
  if (!(id in map)) return map;
  const copy = { ...map };
  delete copy[id];
  return copy;
};

const ok = (r: unknown): r is { status: 'ok'; data: unknown } => (r as ResultEnvelope)?.status === 'ok';

const idOf = (payload: unknown): string | null =>
  typeof payload === 'string' ? payload : typeof (payload as { model_id?: unknown })?.model_id === 'string' ? (payload as { model_id: string }).model_id : null;

export function createModelStore(now: () => number = Date.now) {
  let initializing: Promise<void> | null = null;
  return create<ModelState>()((set, get) => {
    // Ends every mark of a download: downloading, verifying, its progress and speed.
    const clearDownload = (id: string) =>
      set((s) => ({
        downloadingModels: without(s.downloadingModels, id),
        verifyingModels: without(s.verifyingModels, id),
        downloadProgress: without(s.downloadProgress, id),
        downloadStats: without(s.downloadStats, id),
      }));
    const reloadAll = () => Promise.all([get().loadModels(), get().loadCurrentModel()]);

    return {
      models: [],
      currentModel: '',
      downloadingModels: {},
      verifyingModels: {},
      extractingModels: {},
      downloadProgress: {},
      downloadStats: {},
      downloadErrors: {},
      loading: true,
      initialized: false,
      isRescanning: false,

      initialize() {
        if (!initializing) {
          initializing = (async () => {
            await reloadAll();
            const on = <T,>(name: string, handler: (payload: T) => void) => listen<T>(name, (e) => handler(e.payload));
            await Promise.all([
              on<DownloadProgress>('model-download-progress', (p) => {
                if (!p || typeof p.model_id !== 'string') return;
                set((s) => ({
                  downloadingModels: { ...s.downloadingModels, [p.model_id]: true },
                  downloadProgress: { ...s.downloadProgress, [p.model_id]: p },
                  downloadStats: { ...s.downloadStats, [p.model_id]: nextDownloadStats(s.downloadStats[p.model_id], p.downloaded, now()) },
                }));
              }),
              on('model-download-complete', (payload) => {
                const id = idOf(payload);
                if (!id) return;
                commands.trackUiEvent('model_downloaded', modelDownloadedDetail(id)).catch(() => {});
                clearDownload(id);
                set((s) => ({ downloadErrors: without(s.downloadErrors, id) }));
                void get().loadModels();
              }),
              // Shown on the model's card; a failure other than a missing network also as a toast.
              on<{ error?: string; offline?: boolean }>('model-download-failed', (payload) => {
                const id = idOf(payload);
                const error = String(payload?.error ?? '');
                const offline = payload?.offline === true;
                if (id) {
                  clearDownload(id);
                  set((s) => ({ downloadErrors: { ...s.downloadErrors, [id]: { error, offline } } }));
                }
                if (!offline) showToast('error', error);
              }),
              on('model-download-cancelled', (payload) => {
                const id = idOf(payload);
                if (id) clearDownload(id);
              }),
              on('model-verification-started', (payload) => {
                const id = idOf(payload);
                if (id) set((s) => ({ verifyingModels: { ...s.verifyingModels, [id]: true } }));
              }),
              on('model-verification-completed', (payload) => {
                const id = idOf(payload);
                if (id) set((s) => ({ verifyingModels: without(s.verifyingModels, id) }));
              }),
              on('model-extraction-started', (payload) => {
                const id = idOf(payload);
                if (id) set((s) => ({ extractingModels: { ...s.extractingModels, [id]: true } }));
              }),
              on('model-extraction-completed', (payload) => {
                const id = idOf(payload);
                if (!id) return;
                set((s) => ({ extractingModels: without(s.extractingModels, id) }));
                void get().loadModels();
              }),
              on('model-extraction-failed', (payload) => {
                const id = idOf(payload);
                if (id) set((s) => ({ extractingModels: without(s.extractingModels, id) }));
              }),
              ...['model-deleted', 'model-state-changed', 'models-updated'].map((name) => on(name, () => void reloadAll())),
            ]);
            set({ initialized: true });
          })();
        }
        return initializing;
      },

      async loadModels() {
        try {
          const r = await commands.getAvailableModels();
          if (ok(r)) {
            const models = (r.data as ModelInfo[]) ?? [];
            set((s) => {
              const downloading = { ...s.downloadingModels };
              const byId = new Map(models.map((m) => [m.id, m]));
              for (const m of models) if (m.is_downloading) downloading[m.id] = true;
              for (const id of Object.keys(downloading))
                if (!byId.get(id)?.is_downloading && !s.downloadProgress[id]) delete downloading[id];
              return { models, downloadingModels: downloading };
            });
          } else console.error('Failed to load models:', (r as { error?: unknown }).error);
        } catch (e) {
          console.error('Failed to load models:', e);
        } finally {
          set({ loading: false });
        }
      },

      async loadCurrentModel() {
        try {
          const r = await commands.getCurrentModel();
          if (ok(r)) set({ currentModel: typeof r.data === 'string' ? r.data : '' });
          else console.error('Failed to load current model:', (r as { error?: unknown }).error);
        } catch (e) {
          console.error('Failed to load current model:', e);
        }
      },

      async rescanLocalModels() {
        set({ isRescanning: true });
        try {
          const r = await commands.rescanLocalModels();
          if (!ok(r)) console.error('Failed to rescan models:', (r as { error?: unknown }).error);
        } catch (e) {
          console.error('Failed to rescan models:', e);
        } finally {
          set({ isRescanning: false });
        }
      },

      async selectModel(id) {
        try {
          const r = await commands.setActiveModel(id);
          if (!ok(r)) {
            console.error('Failed to select model:', (r as { error?: unknown }).error);
            return false;
          }
          set({ currentModel: id });
          return true;
        } catch (e) {
          console.error('Failed to select model:', e);
          return false;
        }
      },

      async downloadModel(id) {
        set((s) => ({
          downloadErrors: without(s.downloadErrors, id),
          downloadingModels: { ...s.downloadingModels, [id]: true },
          downloadProgress: { ...s.downloadProgress, [id]: { model_id: id, downloaded: 0, total: 0, percentage: 0 } },
        }));
        const fail = () =>
          set((s) => ({
            downloadingModels: without(s.downloadingModels, id),
            downloadProgress: without(s.downloadProgress, id),
            downloadStats: without(s.downloadStats, id),
          }));
        try {
          const r = await commands.downloadModel(id);
          if (ok(r)) return true;
          console.error('Failed to download model:', (r as { error?: unknown }).error);
        } catch (e) {
          console.error('Failed to download model:', e);
        }
        fail();
        return false;
      },

      async cancelDownload(id) {
        try {
          const r = await commands.cancelDownload(id);
          if (!ok(r)) return false;
          set((s) => ({
            downloadingModels: without(s.downloadingModels, id),
            downloadProgress: without(s.downloadProgress, id),
            downloadStats: without(s.downloadStats, id),
          }));
          await get().loadModels();
          return true;
        } catch (e) {
          console.error('Failed to cancel download:', e);
          return false;
        }
      },

      async deleteModel(id) {
        try {
          const r = await commands.deleteModel(id);
          if (!ok(r)) return false;
          await reloadAll();
          return true;
        } catch (e) {
          console.error('Failed to delete model:', e);
          return false;
        }
      },

      getModel: (id) => get().models.find((m) => m.id === id),
      isDownloading: (id) => get().downloadingModels[id] === true,
      isVerifying: (id) => get().verifyingModels[id] === true,
      isExtracting: (id) => get().extractingModels[id] === true,
      progressOf: (id) => get().downloadProgress[id],
    };
  });
}

export const useModelStore = createModelStore();
