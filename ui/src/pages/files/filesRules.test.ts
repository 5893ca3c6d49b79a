import { describe, expect, it } from 'vitest';
import {
  downloadPercent, exportSpeakerNames, fileErrorKey, formatElapsed, formatStamp, memoFailedKey, memoStartErrorKey, memoTitle,
  previewText, progressPercent, revealParts, revealStep, speakersPresent, withoutExtension, type Segment,
} from './filesRules';

const seg = (start_secs: number, text: string, speaker: number | null = null): Segment => ({ start_secs, end_secs: start_secs + 1, text, speaker });
const fallback = (n: number) => `Speaker ${n}`;

describe('time texts', () => {
  it.each([
    [0, '0:00', '00:00:00'], [7, '0:07', '00:00:07'], [65.9, '1:05', '00:01:05'], [3599, '59:59', '00:59:59'],
    [3600, '1:00:00', '01:00:00'], [3 * 3600 + 5 * 60, '3:05:00', '03:05:00'], [3909.4, '1:05:09', '01:05:09'], [-4, '0:00', '00:00:00'],
  ])('%s s is %s elapsed and %s as a stamp', (secs, elapsed, stamp) => {
    expect(formatElapsed(secs)).toBe(elapsed);
    expect(formatStamp(secs)).toBe(stamp);
  });

  it('names a memo by its local start time', () => {
    expect(memoTitle('Voice memo', new Date(2026, 2, 7, 9, 5))).toBe('Voice memo 2026-03-07 09-05');
  });
});

describe('preview text', () => {
  const talk = [seg(0, ' Hello there. ', 0), seg(3, 'Still me.', 0), seg(61, '   ', 1), seg(65, 'Hi!', 2), seg(70, 'Back.', 0)];

  it('names a speaker only where the speaker changes, skips blank pieces and trims', () => {
    expect(previewText(talk, {}, false, fallback)).toBe('Speaker 1: Hello there.\n\nStill me.\n\nSpeaker 3: Hi!\n\nSpeaker 1: Back.');
  });

  it('puts the start time in front of every line with timestamps on', () => {
    expect(previewText(talk.slice(0, 2), {}, true, fallback)).toBe('[00:00:00] Speaker 1: Hello there.\n\n[00:00:03] Still me.');
  });

  it('uses trimmed renames and falls back for renames of blanks', () => {
    expect(previewText([seg(0, 'a', 0), seg(1, 'b', 1)], { 0: '  Ann ', 1: '   ' }, false, fallback)).toBe('Ann: a\n\nSpeaker 2: b');
  });

  it('is empty when every piece is blank, and plain without speakers', () => {
    expect(previewText([seg(0, ' '), seg(1, '')], {}, false, fallback)).toBe('');
    expect(previewText([seg(0, 'one'), seg(1, 'two')], {}, false, fallback)).toBe('one\n\ntwo');
  });

  it('lists the speakers that occur and names every number up to the highest for the export', () => {
    const later = [seg(0, 'x', 2), seg(1, 'y', 0)];
    expect(speakersPresent(later)).toEqual([0, 2]);
    expect(exportSpeakerNames(later, { 2: 'Bo' }, fallback)).toEqual(['Speaker 1', 'Speaker 2', 'Bo']);
    expect(exportSpeakerNames([seg(0, 'x')], {}, fallback)).toEqual([]);
  });
});

describe('progress', () => {
  it.each([
    [null, 0], [{ done_secs: 5, total_secs: 0 }, 0], [{ done_secs: 1, total_secs: 3 }, 33], [{ done_secs: 9, total_secs: 3 }, 100],
  ])('file progress %j is %i%%', (p, percent) => expect(progressPercent(p)).toBe(percent));

  it('speaker-model percentage floors and survives a missing total', () => {
    expect([downloadPercent({ downloaded: 999, total: 1000 }), downloadPercent({ downloaded: 0, total: 0 }), downloadPercent(null)]).toEqual([99, 0, 0]);
  });
});

describe('error texts', () => {
  it.each([
    ['cancelled', null], ['unsupported-file', 'files.errors.unsupported-file'], ['busy', 'files.errors.busy'], ['empty', 'files.errors.empty'],
    ['unsupported-platform', 'files.errors.unsupported-platform'], ['no-speaker-models', 'files.errors.no-speaker-models'],
    ['decoder exploded', 'files.errors.failed'], [undefined, 'files.errors.failed'],
  ])('file error %s shows %s', (code, key) => expect(fileErrorKey(code)).toBe(key));

  it.each([
    ['no-speaker-models', 'files.errors.no-speaker-models'], ['busy', 'files.memo.errors.busy'], ['busy-dictating', 'files.memo.errors.busy-dictating'],
    ['no-model', 'files.memo.errors.no-model'], ['mic-denied', 'files.memo.errors.mic-denied'], ['device gone', 'files.memo.errors.mic-failed'],
  ])('memo start error %s shows %s', (code, key) => expect(memoStartErrorKey(code)).toBe(key));

  it.each([['empty', 'files.errors.empty'], ['busy', 'files.errors.busy'], ['failed: model', 'files.errors.failed'], [null, 'files.errors.failed']])(
    'failed memo %s shows %s', (code, key) => expect(memoFailedKey(code)).toBe(key),
  );
});

describe('names and reveal', () => {
  it.each([['talk.m4a', 'talk'], ['a.b.mp3', 'a.b'], ['.hidden', '.hidden'], ['plain', 'plain']])('%s without extension is %s', (n, out) =>
    expect(withoutExtension(n)).toBe(out),
  );

  it('reveals words and the space between them in steps of a fourteenth', () => {
    expect(revealParts('one  two three')).toEqual(['one', '  ', 'two', ' ', 'three']);
    expect([revealStep(1), revealStep(14), revealStep(15), revealStep(29)]).toEqual([1, 1, 2, 3]);
  });
});
