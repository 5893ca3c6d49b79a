import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../lib/transport';
import { showToast } from '../../lib/toast';
import { FakeTransport, Refusal } from '../../test/fakeTransport';
import { createModelStore } from './modelStore';

vi.mock('../../lib/toast', () => ({ showToast: vi.fn() }));

let backend: FakeTransport;
let clock = 0;
let listed: unknown[];

beforeEach(() => {
  listed = [
    { id: 'a', name: 'A', is_downloaded: true },
    { id: 'b', name: 'B', is_downloading: true },
    { id: 'c', name: 'C' },
  ];
  backend = new FakeTransport({
    get_available_models: () => listed,
    get_current_model: () => 'a',
    set_active_model: (args) => (args?.modelId === 'bad' ? new Refusal('Model not downloaded: bad') : null),
    download_model: (args) => (args?.modelId === 'bad' ? new Refusal('No download source for model') : null),
    cancel_download: (args) => (args?.modelId === 'c' ? null : new Refusal('No active download found for: x')),
    delete_model: () => null,
    track_ui_event: () => null,
  });
  setTransport(backend);
});
afterEach(() => setTransport(null));

async function ready() {
  const store = createModelStore(() => clock);
  await store.getState().initialize();
  return store;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('ModelStore', () => {
  it('loads the list and the current model once, and reconciles the downloading set', async () => {
    const store = await ready();
    await store.getState().initialize();
    expect(backend.called('get_available_models')).toHaveLength(1);
    const s = store.getState();
    expect([s.loading, s.initialized, s.currentModel]).toEqual([false, true, 'a']);
    expect(s.downloadingModels).toEqual({ b: true });

    // b stops reporting a download: without a progress record it leaves the set; with one it stays.
    listed = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
    backend.emit('model-download-progress', { model_id: 'c', downloaded: 1, total: 10, percentage: 10 });
    await store.getState().loadModels();
    expect(store.getState().downloadingModels).toEqual({ c: true });
  });

  it('follows a download through progress, verification, extraction and completion', async () => {
    const store = await ready();
    const mb = 1048576;
    clock = 0;
    backend.emit('model-download-progress', { model_id: 'c', downloaded: 0, total: 100 * mb, percentage: 0 });
    clock = 2000;
    backend.emit('model-download-progress', { model_id: 'c', downloaded: 20 * mb, total: 100 * mb, percentage: 20 });
    let s = store.getState();
    expect(s.downloadProgress.c.percentage).toBe(20);
    expect(s.downloadStats.c.speed).toBeCloseTo(10);
    backend.emit('model-verification-started', 'c');
    expect(store.getState().isVerifying('c')).toBe(true);
    backend.emit('model-extraction-started', 'c');
    expect(store.getState().isExtracting('c')).toBe(true);
    backend.emit('model-extraction-completed', 'c');
    backend.emit('model-download-complete', 'kelvo-models/c-gguf/c.gguf');
    backend.emit('model-download-complete', 'c');
    await settle();
    s = store.getState();
    expect([s.isDownloading('c'), s.isVerifying('c'), s.isExtracting('c'), s.progressOf('c'), s.downloadStats.c]).toEqual([false, false, false, undefined, undefined]);
    expect(backend.called('track_ui_event').map((c) => c.args)).toEqual([
      { event: 'model_downloaded', detail: 'c' }, { event: 'model_downloaded', detail: 'c' },
    ]);
  });

  it.each([
    ['model-download-failed', { model_id: 'c', error: 'disk full' }],
    ['model-download-cancelled', 'c'],
  ])('%s clears the download marks', async (event, payload) => {
    const store = await ready();
    backend.emit('model-download-progress', { model_id: 'c', downloaded: 1, total: 2, percentage: 50 });
    backend.emit('model-verification-started', 'c');
    backend.emit(event, payload);
    const s = store.getState();
    expect([s.isDownloading('c'), s.isVerifying('c'), s.progressOf('c')]).toEqual([false, false, undefined]);
  });

  it('keeps why a download failed until it is tried again or completes; an offline one raises no toast', async () => {
    const store = await ready();
    vi.mocked(showToast).mockClear();
    backend.emit('model-download-failed', { model_id: 'c', error: 'server unreachable: Could not connect', offline: true });
    backend.emit('model-download-failed', { model_id: 'b', error: 'disk full' });
    expect(store.getState().downloadErrors).toEqual({
      c: { error: 'server unreachable: Could not connect', offline: true },
      b: { error: 'disk full', offline: false },
    });
    expect(vi.mocked(showToast).mock.calls).toEqual([['error', 'disk full']]);

    const retry = store.getState().downloadModel('c');
    expect(store.getState().downloadErrors.c).toBeUndefined();
    await retry;
    backend.emit('model-download-complete', 'b');
    expect(store.getState().downloadErrors).toEqual({});
  });

  it('operations yield whether the backend agreed and leave state alone when it refused', async () => {
    const store = await ready();
    const s = store.getState();
    expect(await s.selectModel('bad')).toBe(false);
    expect(store.getState().currentModel).toBe('a');
    expect(await s.selectModel('c')).toBe(true);
    expect(store.getState().currentModel).toBe('c');

    expect(await s.downloadModel('bad')).toBe(false);
    expect([store.getState().isDownloading('bad'), store.getState().progressOf('bad')]).toEqual([false, undefined]);
    const pending = s.downloadModel('c');
    expect(store.getState().progressOf('c')).toEqual({ model_id: 'c', downloaded: 0, total: 0, percentage: 0 });
    expect(await pending).toBe(true);

    expect(await s.cancelDownload('x')).toBe(false);
    expect(await s.cancelDownload('c')).toBe(true);
    expect(store.getState().isDownloading('c')).toBe(false);

    const before = backend.called('get_current_model').length;
    expect(await s.deleteModel('a')).toBe(true);
    expect(backend.called('get_current_model').length).toBe(before + 1);
  });

  it.each(['model-deleted', 'model-state-changed', 'models-updated'])('%s reloads the list and the current model', async (event) => {
    const store = await ready();
    backend.commands.get_current_model = () => 'c';
    backend.emit(event, null);
    await settle();
    expect(store.getState().currentModel).toBe('c');
  });

  it('a backend without the model commands leaves an empty, loaded store', async () => {
    setTransport(new FakeTransport({}));
    const store = await ready();
    expect([store.getState().loading, store.getState().models, store.getState().currentModel]).toEqual([false, [], '']);
  });
});
