// Shortcut texts: naming a pressed key, putting modifiers first, and writing a stored shortcut
// for people.
import { platformName } from '../../lib/theme';

export type Platform = 'macos' | 'windows' | 'linux' | string;

const CODE_NAMES: Record<string, string> = {
  CapsLock: 'capslock', Tab: 'tab', Enter: 'enter', Space: 'space', Backspace: 'backspace', Delete: 'delete',
  Escape: 'esc', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', Home: 'home', End: 'end',
  PageUp: 'pageup', PageDown: 'pagedown', Insert: 'insert', PrintScreen: 'printscreen', ScrollLock: 'scrolllock',
  Pause: 'pause', ContextMenu: 'menu', NumLock: 'numlock', NumpadMultiply: 'numpad *', NumpadAdd: 'numpad +',
  NumpadSubtract: 'numpad -', NumpadDecimal: 'numpad .', NumpadDivide: 'numpad /', Semicolon: ';', Equal: '=',
  Comma: ',', Minus: '-', Period: '.', Slash: '/', Backquote: '`', BracketLeft: '[', Backslash: '\\',
  BracketRight: ']', Quote: "'",
};

const KEY_NAMES: Record<string, string> = {
  Control: 'ctrl', Shift: 'shift', CapsLock: 'capslock', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left',
  ArrowRight: 'right', Escape: 'esc', ' ': 'space',
};

export interface KeyLike {
  code?: string;
  key?: string;
  keyCode?: number;
}

function fromCode(code: string, platform: Platform): string {
  let m = /^F(\d+)$/.exec(code);
  if (m) return `f${m[1]}`;
  m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit(\d)$/.exec(code);
  if (m) return m[1];
  m = /^Numpad(\d)$/.exec(code);
  if (m) return `numpad ${m[1]}`;
  if (code === 'ShiftLeft' || code === 'ShiftRight') return 'shift';
  if (code === 'ControlLeft' || code === 'ControlRight') return 'ctrl';
  if (code === 'AltLeft' || code === 'AltRight') return platform === 'macos' ? 'option' : 'alt';
  if (['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight'].includes(code)) return platform === 'macos' ? 'command' : 'super';
  return CODE_NAMES[code] ?? code.toLowerCase();
}

function fromKey(key: string, platform: Platform): string {
  if (key === 'Alt') return platform === 'macos' ? 'option' : 'alt';
  if (key === 'Meta' || key === 'OS') return platform === 'macos' ? 'command' : platform === 'windows' ? 'win' : 'super';
  return KEY_NAMES[key] ?? key.toLowerCase();
}

export function keyName(e: KeyLike, platform: Platform): string {
  let name: string;
  if (e.code) name = fromCode(e.code, platform);
  else if (e.key) name = fromKey(e.key, platform);
  else name = `unknown-${e.keyCode ?? 0}`;
  const words = name.split(' ');
  if (words.length === 2 && (words[0] === 'left' || words[0] === 'right')) return words[1];
  return name;
}

const MODIFIERS = ['ctrl', 'control', 'shift', 'alt', 'option', 'meta', 'command', 'cmd', 'super', 'win', 'windows'];

// Modifiers first, in their fixed order; every other key keeps the order it was pressed in.
export function orderKeys(keys: string[]): string[] {
  const rank = (k: string) => {
    const i = MODIFIERS.indexOf(k.toLowerCase());
    return i < 0 ? MODIFIERS.length : i;
  };
  return keys.map((k, i) => ({ k, i })).sort((a, b) => rank(a.k) - rank(b.k) || a.i - b.i).map((x) => x.k);
}

const SPECIAL: Record<string, string> = {
  capslock: 'Caps Lock', numlock: 'Num Lock', pageup: 'Page Up', pagedown: 'Page Down', printscreen: 'Print Screen',
  scrolllock: 'Scroll Lock',
};

// Modifier names of the other desktops for the ones a Mac chord is written with.
const ELSEWHERE: Record<string, Record<string, string>> = {
  windows: { option: 'Alt', command: 'Win', cmd: 'Win' },
  other: { option: 'Alt', command: 'Super', cmd: 'Super' },
};

function partForPeople(part: string, platform: Platform): string {
  const side = /^(.*)_(left|right)$/.exec(part);
  if (side) return `${side[2] === 'left' ? 'Left' : 'Right'} ${partForPeople(side[1], platform)}`;
  if (part === 'fn') return 'fn';
  if (platform !== 'macos') {
    const named = ELSEWHERE[platform === 'windows' ? 'windows' : 'other'][part.toLowerCase()];
    if (named) return named;
  }
  if (/^f\d+$/i.test(part) || [...part].length === 1) return part.toUpperCase();
  if (SPECIAL[part.toLowerCase()]) return SPECIAL[part.toLowerCase()];
  return part.split(' ').map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w)).join(' ');
}

export function shortcutForPeople(text: string | undefined | null, platform: Platform = platformName()): string {
  if (!text) return '';
  return text
    .split('+')
    .map((p) => p.trim())
    .map((p) => partForPeople(p, platform))
    .join(' + ');
}

// The key monitor's recording: what each "kelvo-keys-event" shows and when a chord is committed.
export interface KelvoKeysEvent {
  hotkey_string?: string;
  is_key_down?: boolean;
  key?: string | null;
  modifiers?: string[];
}

export interface KelvoRecording {
  display: string;
  withKey: string | null;
  modifierOnly: string | null;
}

export const emptyRecording: KelvoRecording = { display: '', withKey: null, modifierOnly: null };

export function kelvoStep(state: KelvoRecording, e: KelvoKeysEvent): { state: KelvoRecording; commit: string | null } {
  const text = e.hotkey_string ?? '';
  if (e.is_key_down) {
    if (!text) return { state, commit: null };
    return {
      state: e.key ? { ...state, display: text, withKey: text } : { ...state, display: text, modifierOnly: text },
      commit: null,
    };
  }
  if (e.key) {
    const chord = state.withKey ?? (text || null);
    return { state, commit: chord };
  }
  if ((e.modifiers ?? []).length === 0 && !state.withKey && state.modifierOnly) return { state, commit: state.modifierOnly };
  return { state, commit: null };
}

// Names that suggest an input without a voice of its own.
const VIRTUAL = [
  'blackhole', 'loopback', 'soundflower', 'zoomaudiodevice', 'zoom audio', 'microsoft teams audio', 'teams audio',
  'vb-cable', 'vb-audio', 'background music', 'aggregate device', 'multi-output', 'obs virtual', 'wave link', 'krisp',
  'ishowu', 'audio hijack',
];

export const looksVirtual = (name: string | null | undefined) => {
  const lower = (name ?? '').toLowerCase();
  return VIRTUAL.some((v) => lower.includes(v));
};

export const MY_LANGUAGE_CHOICES = [
  'en', 'de', 'fr', 'es', 'it', 'pt', 'nl', 'pl', 'ru', 'uk', 'cs', 'sk', 'sl', 'hr', 'bg', 'ro', 'hu', 'el', 'sv', 'da',
  'fi', 'et', 'lv', 'lt', 'mt', 'hi', 'ne', 'ur', 'ar', 'tr', 'he',
];

// A refusal of a new chord as the backend words it, without the layers' "Failed to ..." prefixes:
// `taken` when another program of the desktop holds the chord, else the reason itself.
const REFUSAL_PREFIXES = [/^Failed to register shortcut:\s*/, /^Failed to register hotkey:\s*/, /^Couldn't register shortcut '[^']*':\s*/];
export function refusalReason(error: string): { taken: boolean; reason: string } {
  let reason = error.trim();
  for (let again = true; again; ) {
    again = false;
    for (const p of REFUSAL_PREFIXES)
      if (p.test(reason)) {
        reason = reason.replace(p, '');
        again = true;
      }
  }
  return { taken: / is taken by another program\b|already in use by another client/.test(reason), reason };
}
