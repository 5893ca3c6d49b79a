// Which way this desktop lets the shortcuts be heard, asked of the backend once per window and
// again when the window gets the focus back (a user may have added themselves to the input group
// or switched the back end meanwhile).
import { create } from 'zustand';
import { commands } from '../../lib/commands';

export interface ShortcutReach {
  way: 'x11' | 'input_devices' | 'portal' | 'x_windows' | 'none' | string;
  session: string;
  backend: string;
  detail: string;
  input_group: string;
  toggle_command: string;
  cancel_command: string;
}

interface ReachState {
  reach: ShortcutReach | null;
  refresh: () => Promise<void>;
}

export const useShortcutReach = create<ReachState>((set) => ({
  reach: null,
  refresh: async () => {
    try {
      const r = (await commands.getShortcutReach()) as ShortcutReach;
      if (r && typeof r.way === 'string') set({ reach: r });
    } catch (e) {
      console.error('Failed to read how the shortcuts are heard:', e);
    }
  },
}));

// No shortcut is heard at all: the pages say so instead of naming a chord to hold.
export const shortcutsUnheard = (r: ShortcutReach | null) => r?.way === 'none';
// Heard only in some windows or not at all: the ways out are worth showing.
export const shortcutsLimited = (r: ShortcutReach | null) => r?.way === 'none' || r?.way === 'x_windows';

// The command that adds the user to the group that may read the input devices.
export const groupCommand = (group: string) => `sudo usermod -aG ${group || 'input'} "$USER"`;
