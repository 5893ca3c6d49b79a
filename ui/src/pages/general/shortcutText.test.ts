import { describe, expect, it } from 'vitest';
import { emptyRecording, kelvoStep, keyName, looksVirtual, orderKeys, refusalReason, shortcutForPeople, type KelvoKeysEvent } from './shortcutText';

describe('keyName', () => {
  it.each([
    [{ code: 'F13' }, 'linux', 'f13'], [{ code: 'KeyA' }, 'linux', 'a'], [{ code: 'Digit7' }, 'linux', '7'],
    [{ code: 'Numpad4' }, 'linux', 'numpad 4'], [{ code: 'NumpadAdd' }, 'linux', 'numpad +'],
    [{ code: 'ShiftRight' }, 'linux', 'shift'], [{ code: 'ControlLeft' }, 'macos', 'ctrl'],
    [{ code: 'AltLeft' }, 'macos', 'option'], [{ code: 'AltLeft' }, 'linux', 'alt'],
    [{ code: 'MetaLeft' }, 'macos', 'command'], [{ code: 'OSRight' }, 'windows', 'super'],
    [{ code: 'Escape' }, 'linux', 'esc'], [{ code: 'ArrowLeft' }, 'linux', 'left'], [{ code: 'Backslash' }, 'linux', '\\'],
    [{ code: 'Quote' }, 'linux', "'"], [{ code: 'IntlBackslash' }, 'linux', 'intlbackslash'],
    [{ key: 'Meta' }, 'windows', 'win'], [{ key: 'Meta' }, 'linux', 'super'], [{ key: 'Alt' }, 'macos', 'option'],
    [{ key: ' ' }, 'linux', 'space'], [{ key: 'Q' }, 'linux', 'q'], [{ keyCode: 229 }, 'linux', 'unknown-229'],
    [{ key: 'Left Shift' }, 'linux', 'shift'], [{ key: 'right alt' }, 'linux', 'alt'],
  ])('%j on %s is %s', (e, platform, name) => {
    expect(keyName(e, platform)).toBe(name);
  });
});

describe('orderKeys and shortcutForPeople', () => {
  it('puts modifiers first in their order and keeps the rest as pressed', () => {
    expect(orderKeys(['a', 'shift'])).toEqual(['shift', 'a']);
    expect(orderKeys(['b', 'super', 'a', 'Shift', 'ctrl'])).toEqual(['ctrl', 'Shift', 'super', 'b', 'a']);
  });

  it.each([
    ['ctrl+shift+space', 'Ctrl + Shift + Space'], ['option_left+fn', 'Left Option + fn'], ['f13', 'F13'],
    ['alt+capslock', 'Alt + Caps Lock'], ['shift+pageup', 'Shift + Page Up'], ['ctrl+numpad 4', 'Ctrl + Numpad 4'],
    ['command_right', 'Right Command'], ['ctrl + a', 'Ctrl + A'], ['', ''],
  ])('%s reads %s', (text, shown) => {
    expect(shortcutForPeople(text, 'macos')).toBe(shown);
  });

  it.each([
    ['option+space', 'linux', 'Alt + Space'], ['option_left+command', 'linux', 'Left Alt + Super'],
    ['cmd+shift+v', 'linux', 'Super + Shift + V'], ['option+command', 'windows', 'Alt + Win'],
    ['ctrl+alt+space', 'linux', 'Ctrl + Alt + Space'], ['super+k', 'linux', 'Super + K'],
  ])('%s reads on %s as %s', (text, platform, shown) => {
    expect(shortcutForPeople(text, platform)).toBe(shown);
  });
});

describe('kelvoStep', () => {
  const run = (events: KelvoKeysEvent[]) => {
    let state = emptyRecording;
    const commits: (string | null)[] = [];
    for (const e of events) {
      const r = kelvoStep(state, e);
      state = r.state;
      commits.push(r.commit);
    }
    return { state, commits };
  };

  it('commits the chord with a key on its key-up, whatever is held then', () => {
    const r = run([
      { hotkey_string: 'ctrl', is_key_down: true, key: null, modifiers: ['ctrl'] },
      { hotkey_string: 'ctrl+space', is_key_down: true, key: 'space', modifiers: ['ctrl'] },
      { hotkey_string: 'space', is_key_down: false, key: 'space', modifiers: [] },
    ]);
    expect(r.commits).toEqual([null, null, 'ctrl+space']);
    expect(r.state.display).toBe('ctrl+space');
  });

  it('records fn alone when the last modifier goes up', () => {
    const r = run([
      { hotkey_string: 'fn', is_key_down: true, key: null, modifiers: ['fn'] },
      { hotkey_string: '', is_key_down: false, key: null, modifiers: [] },
    ]);
    expect(r.commits).toEqual([null, 'fn']);
  });

  it('waits while modifiers are still held, and ignores empty key-downs', () => {
    const r = run([
      { hotkey_string: 'ctrl+shift', is_key_down: true, key: null, modifiers: ['ctrl', 'shift'] },
      { hotkey_string: '', is_key_down: true, key: null, modifiers: [] },
      { hotkey_string: 'ctrl', is_key_down: false, key: null, modifiers: ['ctrl'] },
    ]);
    expect(r.commits).toEqual([null, null, null]);
    expect(r.state.display).toBe('ctrl+shift');
  });

  it('a key-up with a key and nothing remembered commits its own text, or nothing when empty', () => {
    expect(kelvoStep(emptyRecording, { hotkey_string: 'f5', is_key_down: false, key: 'f5' }).commit).toBe('f5');
    expect(kelvoStep(emptyRecording, { hotkey_string: '', is_key_down: false, key: 'f5' }).commit).toBeNull();
  });
});

describe('looksVirtual', () => {
  it.each([['BlackHole 2ch', true], ['ZoomAudioDevice', true], ['Monitor of Loopback', true], ['USB Microphone', false], [null, false]])(
    '%s: %s', (name, yes) => {
      expect(looksVirtual(name)).toBe(yes);
    });
});

describe('refusalReason', () => {
  it.each([
    [
      'Failed to register shortcut: Failed to register hotkey: Alt+Space is taken by another program on this desktop (a window manager or desktop shortcut), which would get the keys too; choose another shortcut',
      true,
      'Alt+Space is taken by another program on this desktop (a window manager or desktop shortcut), which would get the keys too; choose another shortcut',
    ],
    [
      "Failed to register shortcut: Couldn't register shortcut 'alt+space': Alt+Space is taken by another program on this desktop",
      true,
      'Alt+Space is taken by another program on this desktop',
    ],
    ['Invalid shortcut for KelvoKeys: Unknown key: Foo', false, 'Invalid shortcut for KelvoKeys: Unknown key: Foo'],
    ['Failed to register shortcut: the chord is already in use by another client', true, 'the chord is already in use by another client'],
  ])('%s', (error, taken, reason) => {
    expect(refusalReason(error)).toEqual({ taken, reason });
  });
});
