// Row values of the Advanced page: what each control shows and what a choice writes.
import type { AppSettings } from '../../lib/settingsStore';

export type Platform = 'macos' | 'windows' | 'linux' | 'unknown';

export interface Option {
  value: string;
  label: string;
  disabled?: boolean;
}

// Labels are translation keys unless `raw` is set.
export interface KeyedOption {
  value: string;
  key: string;
  args?: Record<string, unknown>;
  disabled?: boolean;
}

export function pasteMethodOptions(platform: Platform, stored: string | undefined): KeyedOption[] {
  const out: KeyedOption[] = [
    { value: 'ctrl_v', key: 'settings.advanced.pasteMethod.options.clipboard', args: { modifier: platform === 'macos' ? 'Cmd' : 'Ctrl' } },
  ];
  if (platform !== 'macos') out.push({ value: 'direct', key: 'settings.advanced.pasteMethod.options.direct' });
  else if (stored === 'direct') out.push({ value: 'direct', key: 'settings.advanced.pasteMethod.options.direct', disabled: true });
  out.push({ value: 'none', key: 'settings.advanced.pasteMethod.options.none' });
  if (platform === 'windows' || platform === 'linux') {
    out.push({ value: 'ctrl_shift_v', key: 'settings.advanced.pasteMethod.options.clipboardCtrlShiftV' });
    out.push({ value: 'shift_insert', key: 'settings.advanced.pasteMethod.options.clipboardShiftInsert' });
  }
  if (platform === 'linux') out.push({ value: 'external_script', key: 'settings.advanced.pasteMethod.options.externalScript' });
  return out;
}

export const autoSubmitShown = (s: AppSettings | null) =>
  s?.auto_submit === true ? ((s?.auto_submit_key as string | undefined) || 'enter') : 'off';

// The writes a choice of the Auto Submit drop-down makes, in order.
export function autoSubmitWrites(choice: string, enabled: boolean): [string, unknown][] {
  if (choice === 'off') return [['auto_submit', false]];
  return enabled ? [['auto_submit_key', choice]] : [['auto_submit_key', choice], ['auto_submit', true]];
}

export const autoSubmitKeyLabel = (value: string, platform: Platform) =>
  value === 'cmd_enter' ? (platform === 'macos' ? 'Cmd+Enter' : 'Super+Enter') : value === 'ctrl_enter' ? 'Ctrl+Enter' : null;

// A whole number of 0 or more, or null when the text is not one.
export function parseHistoryLimit(text: string): number | null {
  const t = text.trim();
  if (!/^\+?\d+$/.test(t)) return null;
  const n = Number.parseInt(t, 10);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

export const UNLOAD_VALUES = ['never', 'immediately', 'min2', 'min5', 'min10', 'min15', 'hour1'];
export const unloadValues = (debug: boolean) => (debug ? [...UNLOAD_VALUES, 'sec15'] : UNLOAD_VALUES);
// The shown value, or '' (the generic placeholder) when it is not offered.
export function unloadShown(stored: unknown, debug: boolean): string {
  const v = typeof stored === 'string' ? stored : 'never';
  return unloadValues(debug).includes(v) ? v : '';
}

export const overlayPositionShown = (v: unknown) => (v === 'top' ? 'top' : 'bottom');
export const hasDraggedPosition = (v: unknown) => v !== null && v !== undefined && typeof v === 'object';

export interface GpuDevice {
  id: number | string;
  name: string;
  total_vram_mb: number;
}
export interface AvailableAccelerators {
  vocrin: string[];
  ort: string[];
  gpu_devices: GpuDevice[];
}

export const vramText = (mb: number) => (mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb} MB`);

export function vocrinOptions(a: AvailableAccelerators | null, autoLabel: string): Option[] {
  if (!a) return [];
  const out: Option[] = [];
  if (a.vocrin.includes('auto')) out.push({ value: 'auto', label: autoLabel });
  if (a.vocrin.includes('gpu'))
    for (const d of a.gpu_devices ?? []) out.push({ value: `gpu:${d.id}`, label: `${d.name} (${vramText(d.total_vram_mb)})` });
  if (a.vocrin.includes('cpu')) out.push({ value: 'cpu', label: 'CPU' });
  return out;
}

const ORT_LABELS: Record<string, string> = { auto: 'Auto', cpu: 'CPU', cuda: 'CUDA', directml: 'DirectML', rocm: 'ROCm' };
export function ortOptions(a: AvailableAccelerators | null): Option[] {
  if (!a) return [];
  const list = a.ort.includes('auto') ? a.ort : ['auto', ...a.ort];
  return list.map((v) => ({ value: v, label: ORT_LABELS[v] ?? v }));
}

export function vocrinShown(s: AppSettings | null, options: Option[]): string {
  const acc = s?.vocrin_accelerator;
  const device = s?.vocrin_gpu_device;
  const wanted = acc === 'cpu' ? 'cpu' : acc === 'gpu' && device !== null && device !== undefined ? `gpu:${device}` : 'auto';
  if (options.some((o) => o.value === wanted)) return wanted;
  return options[0]?.value ?? '';
}

// "gpu:3" -> gpu on device 3; "cpu"; anything else auto. Devices are numbers when they read as one.
export function splitAccelerator(value: string): { accelerator: string; device: number | string | null } {
  if (value === 'cpu') return { accelerator: 'cpu', device: null };
  if (value.startsWith('gpu:')) {
    const id = value.slice(4);
    return { accelerator: 'gpu', device: /^\d+$/.test(id) ? Number(id) : id };
  }
  return { accelerator: 'auto', device: null };
}

export const RETENTION_VALUES = ['never', 'preserve_limit', 'days3', 'weeks2', 'months3'];
export const historyLimitShown = (v: unknown) => (typeof v === 'number' ? v : 5);
