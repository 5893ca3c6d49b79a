// The bindings whose stored chord the backend could not arm, with its reason: read once, then kept
// up to date by the backend's "shortcut-refusals-changed" event.
import { create } from 'zustand';
import { commands } from '../../lib/commands';
import { listen } from '../../lib/transport';

export interface ShortcutRefusal {
  binding_id: string;
  binding: string;
  message: string;
}

interface RefusalState {
  byBinding: Record<string, ShortcutRefusal>;
  set: (list: ShortcutRefusal[]) => void;
}

export const useShortcutRefusals = create<RefusalState>((set) => ({
  byBinding: {},
  set: (list) => set({ byBinding: Object.fromEntries((list ?? []).map((r) => [r.binding_id, r])) }),
}));

let started: Promise<void> | null = null;

// Listens first, then reads, so that no change between the two is missed; an event carries the
// whole list, and one heard before the read's answer is as recent as that answer or more.
export function followShortcutRefusals(): Promise<void> {
  if (started) return started;
  const { set } = useShortcutRefusals.getState();
  let heard = false;
  started = listen<ShortcutRefusal[]>('shortcut-refusals-changed', (e) => {
    heard = true;
    set(e.payload ?? []);
  })
    .then(() => commands.getShortcutRefusals())
    .then((list: ShortcutRefusal[]) => {
      if (!heard) set(list);
    })
    .catch((e: unknown) => {
      started = null;
      console.error('Failed to read the shortcut refusals:', e);
    });
  return started;
}
