import { describe, expect, it } from 'vitest';
import { clockTime, diagnosticVerdict, following, LOG_CAP, LogBuffer, lineText, logTag, type KeyboardDiagnosticReport } from './debugRules';

describe('log viewer buffer', () => {
  const at = new Date(2026, 0, 1, 9, 3, 7);

  it('moves pending records on a tick and keeps only the newest thousand shown', () => {
    const b = new LogBuffer();
    for (let i = 0; i < LOG_CAP; i++) b.add(3, `m${i}`, at);
    expect(b.shown).toHaveLength(0);
    expect(b.tick(false)).toBe(true);
    b.add(3, 'overflow', at);
    b.tick(false);
    expect(b.shown).toHaveLength(LOG_CAP);
    expect(b.shown[0].message).toBe('m1');
    expect(b.shown.at(-1)?.message).toBe('overflow');
    expect(new Set(b.shown.map((l) => l.id)).size).toBe(LOG_CAP);
  });

  it('keeps the newest thousand pending while paused and shows them after resuming', () => {
    const b = new LogBuffer();
    for (let i = 0; i < 1500; i++) b.add(2, `p${i}`, at);
    expect(b.tick(true)).toBe(false);
    expect(b.pending).toHaveLength(LOG_CAP);
    expect(b.pending[0].message).toBe('p500');
    expect(b.tick(false)).toBe(true);
    expect(b.shown.map((l) => l.message).slice(0, 2)).toEqual(['p500', 'p501']);
    expect(b.tick(false)).toBe(false);
  });

  it('clear empties both lists', () => {
    const b = new LogBuffer();
    b.add(1, 'a', at);
    b.tick(false);
    b.add(1, 'b', at);
    b.clear();
    expect([b.pending.length, b.shown.length]).toEqual([0, 0]);
  });

  it.each([[1, 'TRACE'], [2, 'DEBUG'], [3, 'INFO'], [4, 'WARN'], [5, 'ERROR'], [0, 'LOG'], [9, 'LOG']])('level %i is tagged %s', (n, tag) =>
    expect(logTag(n)).toBe(tag),
  );

  it('copies a line as time, tag and message', () => {
    expect(clockTime(at)).toBe('09:03:07');
    expect(lineText({ id: 0, level: 3, time: clockTime(at), message: 'ready\nnext' })).toBe('09:03:07 INFO ready\nnext');
  });

  it('follows while the bottom is closer than 24 px', () => {
    expect(following({ scrollHeight: 1000, scrollTop: 777, clientHeight: 200 })).toBe(true);
    expect(following({ scrollHeight: 1000, scrollTop: 776, clientHeight: 200 })).toBe(false);
  });
});

describe('keyboard diagnostic verdict', () => {
  const r = (secure: boolean, key_down: number, flags_changed: number, mouse: number): KeyboardDiagnosticReport => ({
    secure_input_enabled: secure, culprit_pid: null, culprit_name: null, key_down, key_up: key_down, flags_changed, mouse, duration_ms: 10000,
  });
  it.each([
    [r(true, 0, 3, 1), 'settings.debug.keyboardDiagnostic.verdictBlocked'],
    [r(true, 0, 0, 0), 'settings.debug.keyboardDiagnostic.verdictBlocked'],
    [r(false, 0, 2, 0), 'settings.debug.keyboardDiagnostic.verdictSuspicious'],
    [r(false, 0, 0, 0), 'settings.debug.keyboardDiagnostic.verdictNoEvents'],
    [r(false, 0, 0, 5), 'settings.debug.keyboardDiagnostic.verdictOk'],
    [r(true, 4, 0, 0), 'settings.debug.keyboardDiagnostic.verdictOk'],
  ])('%j gives %s', (report, key) => expect(diagnosticVerdict(report)).toBe(key));
});
