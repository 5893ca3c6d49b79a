import { describe, expect, it } from 'vitest';
import {
  autoSubmitShown, autoSubmitWrites, hasDraggedPosition, historyLimitShown, ortOptions, overlayPositionShown, parseHistoryLimit,
  pasteMethodOptions, splitAccelerator, unloadShown, unloadValues, vocrinOptions, vocrinShown, vramText, type AvailableAccelerators,
} from './advancedRules';

describe('paste method options', () => {
  const values = (p: Parameters<typeof pasteMethodOptions>[0], stored?: string) => pasteMethodOptions(p, stored).map((o) => `${o.value}${o.disabled ? '(off)' : ''}`);
  it.each([
    ['macos', 'ctrl_v', ['ctrl_v', 'none']],
    ['macos', 'direct', ['ctrl_v', 'direct(off)', 'none']],
    ['windows', 'ctrl_v', ['ctrl_v', 'direct', 'none', 'ctrl_shift_v', 'shift_insert']],
    ['linux', undefined, ['ctrl_v', 'direct', 'none', 'ctrl_shift_v', 'shift_insert', 'external_script']],
    ['unknown', undefined, ['ctrl_v', 'direct', 'none']],
  ] as const)('%s with %s stored offers %j', (p, stored, out) => expect(values(p, stored)).toEqual(out));

  it('names the clipboard modifier per platform', () => {
    expect(pasteMethodOptions('macos', 'ctrl_v')[0].args).toEqual({ modifier: 'Cmd' });
    expect(pasteMethodOptions('linux', 'ctrl_v')[0].args).toEqual({ modifier: 'Ctrl' });
  });
});

describe('auto submit', () => {
  it.each([
    [{ auto_submit: false, auto_submit_key: 'ctrl_enter' }, 'off'], [{ auto_submit: true, auto_submit_key: '' }, 'enter'],
    [{ auto_submit: true, auto_submit_key: 'cmd_enter' }, 'cmd_enter'], [null, 'off'],
  ])('%j shows %s', (s, shown) => expect(autoSubmitShown(s)).toBe(shown));

  it('turning on writes the key first, changing keys writes the key only, off keeps the key', () => {
    expect(autoSubmitWrites('ctrl_enter', false)).toEqual([['auto_submit_key', 'ctrl_enter'], ['auto_submit', true]]);
    expect(autoSubmitWrites('enter', true)).toEqual([['auto_submit_key', 'enter']]);
    expect(autoSubmitWrites('off', true)).toEqual([['auto_submit', false]]);
  });
});

describe('history and retention', () => {
  it.each([['0', 0], ['150', 150], [' 2000 ', 2000], ['-3', null], ['', null], ['-', null], ['1e3', null], ['12.5', null]])(
    'history limit %j reads as %s', (text, n) => expect(parseHistoryLimit(text)).toBe(n),
  );
  it('a missing limit shows 5, a stored 0 stays 0', () => {
    expect([historyLimitShown(undefined), historyLimitShown(0), historyLimitShown(200)]).toEqual([5, 0, 200]);
  });
});

describe('overlay and unloading', () => {
  it.each([['top', 'top'], ['bottom', 'bottom'], ['none', 'bottom'], [undefined, 'bottom']])('position %s shows %s', (v, shown) =>
    expect(overlayPositionShown(v)).toBe(shown),
  );
  it('a dragged position is an object, anything else is none', () => {
    expect([hasDraggedPosition({ x: 0.5, y: 0.1 }), hasDraggedPosition(null), hasDraggedPosition(undefined)]).toEqual([true, false, false]);
  });
  it('offers fifteen seconds last and only in debug mode; hidden stored values show the placeholder', () => {
    expect(unloadValues(true).at(-1)).toBe('sec15');
    expect(unloadValues(false)).not.toContain('sec15');
    expect([unloadShown('sec15', false), unloadShown('sec15', true), unloadShown(undefined, false), unloadShown('min5', false)]).toEqual(['', 'sec15', 'never', 'min5']);
  });
});

describe('accelerators', () => {
  const gpus: AvailableAccelerators = {
    vocrin: ['auto', 'cpu', 'gpu'], ort: ['cpu', 'cuda'],
    gpu_devices: [{ id: 0, name: 'Big', total_vram_mb: 16384 }, { id: 1, name: 'Edge', total_vram_mb: 1024 }, { id: 2, name: 'Small', total_vram_mb: 1023 }],
  };
  it('lists auto, one entry per device with its memory, then CPU', () => {
    expect(vocrinOptions(gpus, 'Auto')).toEqual([
      { value: 'auto', label: 'Auto' }, { value: 'gpu:0', label: 'Big (16.0 GB)' }, { value: 'gpu:1', label: 'Edge (1.0 GB)' },
      { value: 'gpu:2', label: 'Small (1023 MB)' }, { value: 'cpu', label: 'CPU' },
    ]);
    expect(vramText(1536)).toBe('1.5 GB');
  });
  it('puts auto in front of the ONNX list and labels the known ones', () => {
    expect(ortOptions(gpus)).toEqual([{ value: 'auto', label: 'Auto' }, { value: 'cpu', label: 'CPU' }, { value: 'cuda', label: 'CUDA' }]);
    expect(ortOptions({ ...gpus, ort: ['cpu'] })).toHaveLength(2);
    expect(ortOptions({ ...gpus, ort: ['auto', 'coreml'] }).map((o) => o.label)).toEqual(['Auto', 'coreml']);
  });
  it('shows the stored choice, or the first option when the device is gone', () => {
    const opts = vocrinOptions(gpus, 'Auto');
    expect(vocrinShown({ vocrin_accelerator: 'gpu', vocrin_gpu_device: 1 }, opts)).toBe('gpu:1');
    expect(vocrinShown({ vocrin_accelerator: 'gpu', vocrin_gpu_device: 9 }, opts)).toBe('auto');
    expect(vocrinShown({ vocrin_accelerator: 'cpu' }, opts)).toBe('cpu');
    expect(vocrinShown({ vocrin_accelerator: 'gpu', vocrin_gpu_device: null }, opts)).toBe('auto');
    expect(vocrinShown(null, [])).toBe('');
  });
  it.each([['cpu', 'cpu', null], ['gpu:3', 'gpu', 3], ['gpu:abc', 'gpu', 'abc'], ['auto', 'auto', null], ['weird', 'auto', null]])(
    '%s splits into %s and device %s', (v, accelerator, device) => expect(splitAccelerator(v)).toEqual({ accelerator, device }),
  );
});
