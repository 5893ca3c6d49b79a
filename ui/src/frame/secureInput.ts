// When the secure-input banner shows and what it says.
export interface SecureInputStatus {
  sustained?: boolean;
  culprit_name?: string | null;
  degraded_bindings?: string[];
  uncovered_bindings?: string[];
  recorder_blocked?: boolean;
}

export function secureInputBlocking(s: SecureInputStatus | null): boolean {
  if (!s) return false;
  const some = (s.degraded_bindings?.length ?? 0) > 0 || (s.uncovered_bindings?.length ?? 0) > 0;
  return s.recorder_blocked === true || (s.sustained === true && some);
}

export function secureInputText(s: SecureInputStatus): { key: string; values: Record<string, unknown> } {
  const n = new Set([...(s.uncovered_bindings ?? []), ...(s.degraded_bindings ?? [])]).size;
  const name = s.culprit_name || null;
  const form = n === 1 ? 'one' : 'other';
  if (n > 0)
    return name
      ? { key: `secureInput.blockedWithCulprit_${form}`, values: { name, count: n } }
      : { key: `secureInput.blockedNoCulprit_${form}`, values: { count: n } };
  return name ? { key: 'secureInput.recorderBlockedWithCulprit', values: { name } } : { key: 'secureInput.recorderBlockedNoCulprit', values: {} };
}
