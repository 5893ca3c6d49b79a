import { describe, expect, it } from 'vitest';
import { selectorText, shownStatus, statusAfterEvent, type SelectorInput } from './selectorStatus';

const base: SelectorInput = { status: 'ready', error: null, verifying: [], extracting: [], progress: [], modelName: 'Whisper Small' };

describe('selectorText', () => {
  it.each<[string, Partial<SelectorInput>, unknown]>([
    ['one verifying', { verifying: ['a'], extracting: ['b'] }, { key: 'modelSelector.verifying', values: { modelName: 'Whisper Small' } }],
    ['several verifying', { verifying: ['a', 'b'] }, { key: 'modelSelector.verifyingGeneric' }],
    ['one extracting', { extracting: ['a'], progress: [{ id: 'c', percentage: 5 }] }, { key: 'modelSelector.extracting', values: { modelName: 'Whisper Small' } }],
    ['several extracting', { extracting: ['a', 'b', 'c'] }, { key: 'modelSelector.extractingMultiple', values: { count: 3 } }],
    ['one download, rounded', { progress: [{ id: 'a', percentage: 41.6 }] }, { key: 'modelSelector.downloading', values: { percentage: 42 } }],
    ['one download, kept within 100', { progress: [{ id: 'a', percentage: 130 }] }, { key: 'modelSelector.downloading', values: { percentage: 100 } }],
    ['two downloads', { progress: [{ id: 'a', percentage: 1 }, { id: 'b', percentage: 2 }] }, { key: 'modelSelector.downloadingMultiple', values: { count: 2 } }],
    ['ready names the model', {}, { key: '', raw: 'Whisper Small' }],
    ['ready without a name', { modelName: '' }, { key: 'modelSelector.modelReady' }],
    ['loading', { status: 'loading' }, { key: 'modelSelector.loading', values: { modelName: 'Whisper Small' } }],
    ['loading without a name', { status: 'loading', modelName: '' }, { key: 'modelSelector.loadingGeneric' }],
    ['error shows the text', { status: 'error', error: 'bad file' }, { key: '', raw: 'bad file' }],
    ['error without a text', { status: 'error' }, { key: 'modelSelector.modelError' }],
    ['unloaded without a name', { status: 'unloaded', modelName: '' }, { key: 'modelSelector.modelUnloaded' }],
    ['none', { status: 'none', modelName: '' }, { key: 'modelSelector.noModelDownloadRequired' }],
  ])('%s', (_n, fields, expected) => {
    expect(selectorText({ ...base, ...fields })).toEqual(expected);
  });

  it('the shown status prefers verifying, extracting, downloading, then the own status', () => {
    expect(shownStatus({ status: 'ready', verifying: ['a'], extracting: ['b'], progress: [{ id: 'c', percentage: 0 }] })).toBe('verifying');
    expect(shownStatus({ status: 'ready', verifying: [], extracting: ['b'], progress: [{ id: 'c', percentage: 0 }] })).toBe('extracting');
    expect(shownStatus({ status: 'none', verifying: [], extracting: [], progress: [{ id: 'c', percentage: 0 }] })).toBe('downloading');
    expect(shownStatus({ status: 'unloaded', verifying: [], extracting: [], progress: [] })).toBe('unloaded');
  });
});

describe('statusAfterEvent', () => {
  const now = { status: 'ready' as const, error: null };
  it.each([
    ['loading_started', {}, { status: 'loading', error: null }],
    ['loading_completed', {}, { status: 'ready', error: null }],
    ['loading_failed', { error: 'no memory' }, { status: 'error', error: 'no memory' }],
    ['loading_failed', {}, { status: 'error', error: 'Failed to load model' }],
    ['unloaded', {}, { status: 'unloaded', error: null }],
    ['selection_changed', {}, now],
  ])('%s %j', (type, extra, expected) => {
    expect(statusAfterEvent(now, { event_type: type, ...extra }, 'Failed to load model')).toEqual(expected);
  });
});
