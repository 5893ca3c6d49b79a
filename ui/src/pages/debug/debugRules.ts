// The Debug page's rules: the live log buffer, line texts and the keyboard diagnostic's verdict.

export interface LogLine {
  id: number;
  level: number;
  time: string;
  message: string;
}

export const LOG_CAP = 1000;
export const LOG_TICK_MS = 250;
export const FOLLOW_SLACK_PX = 24;

const TAGS: Record<number, string> = { 1: 'TRACE', 2: 'DEBUG', 3: 'INFO', 4: 'WARN', 5: 'ERROR' };
export const logTag = (level: number) => TAGS[level] ?? 'LOG';

const two = (n: number) => String(n).padStart(2, '0');
export const clockTime = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

export const lineText = (l: LogLine) => `${l.time} ${logTag(l.level)} ${l.message}`;

// Records wait in `pending` until a tick moves them to `shown`; both keep the newest 1000.
export class LogBuffer {
  pending: LogLine[] = [];
  shown: LogLine[] = [];
  private next = 0;

  add(level: number, message: string, at: Date = new Date()) {
    this.pending.push({ id: this.next++, level, time: clockTime(at), message });
    if (this.pending.length > LOG_CAP) this.pending.splice(0, this.pending.length - LOG_CAP);
  }

  // True when the shown list changed.
  tick(paused: boolean): boolean {
    if (paused || this.pending.length === 0) return false;
    this.shown = this.shown.concat(this.pending);
    this.pending = [];
    if (this.shown.length > LOG_CAP) this.shown = this.shown.slice(this.shown.length - LOG_CAP);
    return true;
  }

  clear() {
    this.pending = [];
    this.shown = [];
  }
}

export const following = (el: { scrollHeight: number; scrollTop: number; clientHeight: number }) =>
  el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_SLACK_PX;

export interface KeyboardDiagnosticReport {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}

// The verdict's translation key; the first match wins.
export function diagnosticVerdict(r: KeyboardDiagnosticReport): string {
  if (r.secure_input_enabled && r.key_down === 0) return 'settings.debug.keyboardDiagnostic.verdictBlocked';
  if (!r.secure_input_enabled && r.key_down === 0 && r.flags_changed > 0) return 'settings.debug.keyboardDiagnostic.verdictSuspicious';
  if (r.key_down === 0 && r.flags_changed === 0 && r.mouse === 0) return 'settings.debug.keyboardDiagnostic.verdictNoEvents';
  return 'settings.debug.keyboardDiagnostic.verdictOk';
}

export const msText = (v: number) => `${v}ms`;
