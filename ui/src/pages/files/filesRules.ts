// The Files page's pure rules: time texts, the preview text, speaker names and error texts.

export interface Segment {
  start_secs: number;
  end_secs: number;
  text: string;
  speaker: number | null;
}

export interface FileProgress {
  done_secs: number;
  total_secs: number;
}

export interface MemoStatus {
  phase: 'idle' | 'recording' | 'transcribing' | 'done' | 'failed';
  secs: number;
  limit_secs: number;
  hit_limit: boolean;
  live_count: number;
  error: string | null;
}

export const FILE_EXTENSIONS = ['m4a', 'mp3', 'wav', 'aac', 'aiff', 'caf', 'flac', 'mp4', 'mov', 'm4v'];
export const EXPORT_FORMATS = ['txt', 'md', 'srt', 'vtt', 'json', 'docx'] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];
export const MEMO_POLL_MS = 500;
export const SPEAKER_MODELS_MB = 33;

const two = (n: number) => String(n).padStart(2, '0');

// 1:05:09 from an hour on, else 5:09 and 0:07.
export function formatElapsed(secs: number): string {
  const whole = Math.max(0, Math.floor(secs || 0));
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = whole % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// Always 00:01:05.
export function formatStamp(secs: number): string {
  const whole = Math.max(0, Math.floor(secs || 0));
  return `${two(Math.floor(whole / 3600))}:${two(Math.floor((whole % 3600) / 60))}:${two(whole % 60)}`;
}

// "Voice memo 2026-03-07 09-05" in local time.
export function memoTitle(prefix: string, at: Date): string {
  const date = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
  return `${prefix} ${date} ${two(at.getHours())}-${two(at.getMinutes())}`;
}

export function speakerName(renames: Record<number, string>, i: number, fallback: (n: number) => string): string {
  const own = (renames[i] ?? '').trim();
  return own || fallback(i + 1);
}

export function previewText(
  segments: Segment[],
  renames: Record<number, string>,
  timestamps: boolean,
  fallback: (n: number) => string,
): string {
  const lines: string[] = [];
  let last: number | null = null;
  for (const seg of segments) {
    if (!seg.text || !seg.text.trim()) continue;
    let line = '';
    if (typeof seg.speaker === 'number' && seg.speaker !== last) {
      line = `${speakerName(renames, seg.speaker, fallback)}: `;
      last = seg.speaker;
    }
    line += seg.text.trim();
    if (timestamps) line = `[${formatStamp(seg.start_secs)}] ${line}`;
    lines.push(line);
  }
  return lines.join('\n\n');
}

// The speaker numbers that occur, in increasing order.
export function speakersPresent(segments: Segment[]): number[] {
  const seen = new Set<number>();
  for (const s of segments) if (typeof s.speaker === 'number') seen.add(s.speaker);
  return [...seen].sort((a, b) => a - b);
}

// One name per number from 0 to the highest that occurs.
export function exportSpeakerNames(segments: Segment[], renames: Record<number, string>, fallback: (n: number) => string): string[] {
  const present = speakersPresent(segments);
  if (present.length === 0) return [];
  const highest = present[present.length - 1];
  return Array.from({ length: highest + 1 }, (_, i) => speakerName(renames, i, fallback));
}

export function progressPercent(p: FileProgress | null | undefined): number {
  if (!p || !(p.total_secs > 0)) return 0;
  return Math.min(100, Math.floor((p.done_secs / p.total_secs) * 100));
}

export function downloadPercent(p: { downloaded?: number; total?: number } | null | undefined): number {
  if (!p) return 0;
  return Math.floor(((p.downloaded ?? 0) / Math.max(1, p.total ?? 0)) * 100);
}

export const baseName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() ?? path;

export function withoutExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

// The translation key of a file transcription's error, or null for a cancellation.
export function fileErrorKey(error: unknown): string | null {
  const code = String(error ?? '');
  if (code === 'cancelled') return null;
  const known = ['unsupported-file', 'busy', 'empty', 'unsupported-platform', 'no-speaker-models'];
  return `files.errors.${known.includes(code) ? code : 'failed'}`;
}

export function memoStartErrorKey(error: unknown): string {
  const code = String(error ?? '');
  if (code === 'no-speaker-models') return 'files.errors.no-speaker-models';
  const known = ['busy', 'busy-dictating', 'no-model', 'mic-denied'];
  return `files.memo.errors.${known.includes(code) ? code : 'mic-failed'}`;
}

export function memoFailedKey(error: unknown): string {
  const code = String(error ?? '');
  return code === 'empty' || code === 'busy' ? `files.errors.${code}` : 'files.errors.failed';
}

// Words and the white space between them, for the word-by-word reveal.
export const revealParts = (text: string) => text.split(/(\s+)/).filter((p) => p.length > 0);
export const revealStep = (parts: number) => Math.max(1, Math.ceil(parts / 14));
export const REVEAL_TICK_MS = 45;
