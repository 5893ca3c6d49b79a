import { describe, expect, it } from 'vitest';
import { isDebugChord, pageFor, visibleSections } from './sections';
import { installerAddress, installProgress, updateIsButton, updateText, type UpdateState } from './updateControl';
import { secureInputBlocking, secureInputText } from './secureInput';

describe('sections', () => {
  const ids = (s: ReturnType<typeof visibleSections>) => [s.upper.map((x) => x.id), s.lower.map((x) => x.id)];
  it('shows Cloud AI and Debug only when their settings are on; a missing record counts as off', () => {
    const upper = ['today', 'history', 'dictionary', 'files', 'formatting', 'stats', 'models'];
    expect(ids(visibleSections(null))).toEqual([upper, ['general', 'advanced', 'about']]);
    expect(ids(visibleSections({ debug_mode: true, post_process_enabled: true }))).toEqual([upper, ['general', 'advanced', 'postprocessing', 'debug', 'about']]);
    expect(ids(visibleSections({ debug_mode: 'yes' }))).toEqual([upper, ['general', 'advanced', 'about']]);
  });

  it.each([['debug', 'debug'], ['postprocessing', 'postprocessing'], ['today', 'today'], ['nonsense', 'general'], ['', 'general'], ['Today', 'general']])(
    'section %s shows the %s page', (id, page) => {
      expect(pageFor(id)).toBe(page);
    });

  it.each([
    [{ key: 'D', shiftKey: true, ctrlKey: true, metaKey: false }, true],
    [{ key: 'd', shiftKey: true, ctrlKey: false, metaKey: true }, true],
    [{ key: 'd', shiftKey: false, ctrlKey: true, metaKey: false }, false],
    [{ key: 'D', shiftKey: true, ctrlKey: false, metaKey: false }, false],
    [{ key: 'd', shiftKey: false, ctrlKey: false, metaKey: false }, false],
    [{ key: 'e', shiftKey: true, ctrlKey: true, metaKey: false }, false],
  ])('debug chord %j: %s', (e, yes) => {
    expect(isDebugChord(e)).toBe(yes);
  });
});

describe('update control', () => {
  const idle: UpdateState = { enabled: true, checking: false, available: false, upToDate: false, installing: false, progress: 0 };
  it.each<[string, Partial<UpdateState>, string, unknown, boolean]>([
    ['disabled', { enabled: false, available: true }, 'footer.updateCheckingDisabled', undefined, false],
    ['idle', {}, 'footer.checkForUpdates', undefined, true],
    ['checking', { checking: true, available: true }, 'footer.checkingUpdates', undefined, false],
    ['up to date', { upToDate: true }, 'footer.upToDate', undefined, false],
    ['available', { available: true }, 'footer.updateAvailableShort', undefined, true],
    ['preparing', { installing: true, available: true }, 'footer.preparing', undefined, false],
    ['downloading 7 %', { installing: true, progress: 7 }, 'footer.downloading', { progress: '  7' }, false],
    ['downloading 42 %', { installing: true, progress: 42 }, 'footer.downloading', { progress: ' 42' }, false],
    ['installing', { installing: true, progress: 100 }, 'footer.installing', undefined, false],
    ['server not reached', { unreachable: true }, 'firstRun.update.unreachable', undefined, true],
    ['server not reached, checking again', { unreachable: true, checking: true }, 'footer.checkingUpdates', undefined, false],
  ])('%s', (_n, fields, key, values, button) => {
    const s = { ...idle, ...fields };
    expect(updateText(s)).toEqual(values ? { key, values } : { key });
    expect(updateIsButton(s)).toBe(button);
  });

  it('progress is a rounded share of a known total, else 0, never above 100', () => {
    expect([installProgress(0, 0), installProgress(5, 0), installProgress(1, 3), installProgress(2, 3), installProgress(9, 4)]).toEqual([0, 0, 33, 67, 100]);
  });

  it('only Windows takes the installer address from the manifest', () => {
    const raw = { platforms: { 'windows-x86_64-nsis': { url: 'https://x/setup.exe' }, 'windows-aarch64-nsis': { url: 7 } } };
    expect(installerAddress('windows', 'x86_64', raw)).toBe('https://x/setup.exe');
    expect(installerAddress('windows', 'aarch64', raw)).toBeNull();
    expect(installerAddress('linux', 'x86_64', raw)).toBeNull();
    expect(installerAddress('windows', 'x86_64', null)).toBeNull();
  });
});

describe('secure-input banner', () => {
  it.each([
    [null, false], [{ sustained: true }, false], [{ sustained: false, degraded_bindings: ['a'] }, false],
    [{ sustained: true, uncovered_bindings: ['a'] }, true], [{ recorder_blocked: true }, true],
  ])('%j shows: %s', (s, shown) => {
    expect(secureInputBlocking(s)).toBe(shown);
  });

  it('counts each binding once and picks the form itself', () => {
    expect(secureInputText({ culprit_name: '1Password', degraded_bindings: ['a', 'b'], uncovered_bindings: ['a', 'c'] })).toEqual({
      key: 'secureInput.blockedWithCulprit_other', values: { name: '1Password', count: 3 },
    });
    expect(secureInputText({ degraded_bindings: ['a'], uncovered_bindings: ['a'] })).toEqual({ key: 'secureInput.blockedNoCulprit_one', values: { count: 1 } });
    expect(secureInputText({ recorder_blocked: true, culprit_name: 'Terminal' })).toEqual({ key: 'secureInput.recorderBlockedWithCulprit', values: { name: 'Terminal' } });
    expect(secureInputText({ recorder_blocked: true, culprit_name: '' })).toEqual({ key: 'secureInput.recorderBlockedNoCulprit', values: {} });
  });
});
