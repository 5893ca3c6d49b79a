import { useEffect, useRef, useState } from 'react';
import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { platform as services, SECURE_INPUT_HELP } from '../../lib/platform';
import { useSettingsStore } from '../../lib/settingsStore';
import { platformName } from '../../lib/theme';
import { listen, type Unlisten } from '../../lib/transport';
import { toast } from 'sonner';
import { showToast } from '../../lib/toast';
import { ResetButton, SettingRow } from '../../components/Settings';
import { followShortcutRefusals, useShortcutRefusals } from './shortcutRefusals';
import { shortcutsUnheard, useShortcutReach } from './shortcutReach';
import { emptyRecording, kelvoStep, keyName, orderKeys, refusalReason, shortcutForPeople, type KelvoKeysEvent, type KelvoRecording } from './shortcutText';

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));

// Writes a binding; a refusal is told once, in words, with the shortcut that stays active (the
// backend has put it back already).
async function commit(id: string, chord: string, former: string, t: TFunction) {
  try {
    await useSettingsStore.getState().updateBinding(id, chord);
  } catch (e) {
    const { taken, reason } = refusalReason(errorText(e));
    const values = { chord: shortcutForPeople(chord), active: shortcutForPeople(former), reason };
    if (taken) showToast('error', t('settings.general.shortcut.errors.taken', values));
    else if (former) showToast('error', t('settings.general.shortcut.errors.refused', values));
    else showToast('error', t('settings.general.shortcut.errors.set', { error: reason }));
  }
}

async function restore(id: string, former: string, t: TFunction) {
  if (!former) return;
  try {
    await useSettingsStore.getState().updateBinding(id, former);
  } catch {
    showToast('error', t('settings.general.shortcut.errors.restore'));
  }
}

export function ShortcutRow({ id, inlineDescription = false, title: ownTitle, description: ownDescription }: {
  id: string;
  inlineDescription?: boolean;
  title?: string;
  description?: string;
}) {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const loading = useSettingsStore((s) => s.isLoading);
  const updating = useSettingsStore((s) => s.isUpdating[`binding_${id}`] === true);
  const binding = settings?.bindings?.[id];
  const kelvo = settings?.keyboard_implementation === 'kelvo_keys';
  const [editing, setEditing] = useState(false);
  const [shown, setShown] = useState('');
  const box = useRef<HTMLButtonElement>(null);
  const former = useRef('');
  const stopRef = useRef<(() => void) | null>(null);
  const refusal = useShortcutRefusals((s) => s.byBinding[id]);
  // Where no shortcut is heard at all, the notice above the rows says so once, not every row.
  const unheard = useShortcutReach((s) => shortcutsUnheard(s.reach));

  useEffect(() => {
    void followShortcutRefusals();
  }, []);
  // Leaving the page ends an edit without writing the former shortcut back.
  useEffect(() => () => stopRef.current?.(), []);

  if (loading || !settings)
    return (
      <SettingRow title={t('settings.general.shortcut.title')} description={t('settings.general.shortcut.description')}>
        <span className="text-sm">{t('settings.general.shortcut.loading')}</span>
      </SettingRow>
    );
  const bindings = settings.bindings ?? {};
  if (Object.keys(bindings).length === 0)
    return (
      <SettingRow title={t('settings.general.shortcut.title')} description={t('settings.general.shortcut.description')}>
        <span className="text-sm">{t('settings.general.shortcut.none')}</span>
      </SettingRow>
    );
  const title = ownTitle ?? t(`settings.general.shortcut.bindings.${id}.name`, { defaultValue: binding?.name ?? id });
  if (!binding)
    return (
      <SettingRow title={title} description={t('settings.general.shortcut.notFound')} inlineDescription={inlineDescription}>
        <span className="text-sm">{t('settings.general.shortcut.none')}</span>
      </SettingRow>
    );
  const description = ownDescription ?? t(`settings.general.shortcut.bindings.${id}.description`, { defaultValue: binding.description ?? '' });

  const startPageKeys = () => {
    if (editing) return;
    commands.suspendAllBindings().catch((e: unknown) => console.error('Failed to suspend bindings:', e));
    former.current = binding.current_binding ?? '';
    const held = new Set<string>();
    const recorded: string[] = [];
    const platformKind = platformName();
    setShown('');
    setEditing(true);
    const finish = () => {
      cleanup();
      commands.resumeAllBindings().catch((e: unknown) => console.error('Failed to resume bindings:', e));
      setEditing(false);
    };
    const onDown = (e: KeyboardEvent) => {
      e.preventDefault();
      if (e.repeat) return;
      const name = keyName(e, platformKind);
      held.add(name);
      if (!recorded.includes(name)) recorded.push(name);
      setShown(shortcutForPeople(recorded.join('+')));
    };
    const onUp = (e: KeyboardEvent) => {
      e.preventDefault();
      held.delete(keyName(e, platformKind));
      if (held.size > 0 || recorded.length === 0) return;
      const chord = orderKeys(recorded).join('+');
      cleanup();
      void commit(id, chord, former.current, t).finally(finish);
    };
    // A click outside the box, or the window losing the focus (the keys would go elsewhere),
    // cancels the edit.
    const cancel = () => {
      cleanup();
      void restore(id, former.current, t).finally(finish);
    };
    const onOutside = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) cancel();
    };
    const cleanup = () => {
      window.removeEventListener('keydown', onDown, true);
      window.removeEventListener('keyup', onUp, true);
      window.removeEventListener('blur', cancel);
      document.removeEventListener('mousedown', onOutside, true);
      stopRef.current = null;
    };
    window.addEventListener('keydown', onDown, true);
    window.addEventListener('keyup', onUp, true);
    window.addEventListener('blur', cancel);
    document.addEventListener('mousedown', onOutside, true);
    stopRef.current = () => {
      cleanup();
      commands.resumeAllBindings().catch((e: unknown) => console.error('Failed to resume bindings:', e));
    };
  };

  const startKeyMonitor = async () => {
    if (editing) return;
    former.current = binding.current_binding ?? '';
    const r = await commands.startKelvoKeysRecording(id).catch((e: unknown) => ({ status: 'error', error: e }));
    if (r.status === 'error') {
      const text = errorText(r.error);
      if (text.includes('secure-input-active'))
        toast.error(t('settings.general.shortcut.secureInput'), {
          className: 'tivok-toast tivok-toast-error',
          action: { label: t('secureInput.howToFix'), onClick: () => void services().openUrl(SECURE_INPUT_HELP).catch(() => {}) },
        });
      else showToast('error', t('settings.general.shortcut.errors.set', { error: text }));
      return;
    }
    let state: KelvoRecording = emptyRecording;
    let un: Unlisten | null = null;
    let done = false;
    setShown('');
    setEditing(true);
    const stopListening = () => {
      done = true;
      un?.();
      document.removeEventListener('mousedown', onOutside, true);
      window.removeEventListener('blur', cancel);
      stopRef.current = null;
    };
    const endCapture = () =>
      commands.stopKelvoKeysRecording().catch((e: unknown) => console.error('Failed to stop key recording:', e));
    const stop = () => {
      stopListening();
      void endCapture();
    };
    const cancel = () => {
      stop();
      void restore(id, former.current, t).finally(() => setEditing(false));
    };
    const onOutside = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) cancel();
    };
    document.addEventListener('mousedown', onOutside, true);
    window.addEventListener('blur', cancel);
    stopRef.current = stop;
    un = await listen<KelvoKeysEvent>('kelvo-keys-event', (e) => {
      if (done) return;
      const step = kelvoStep(state, e.payload ?? {});
      state = step.state;
      setShown(shortcutForPeople(state.display));
      if (step.commit) {
        const chord = step.commit;
        // The chord is stored before the capture ends, so that ending it arms the new chord.
        stopListening();
        void commit(id, chord, former.current, t)
          .finally(endCapture)
          .finally(() => setEditing(false));
      }
    });
    if (done) un();
  };

  const text = editing ? shown || t('settings.general.shortcut.pressKeys') : shortcutForPeople(binding.current_binding);
  return (
    <SettingRow
      title={title}
      description={description}
      inlineDescription={inlineDescription}
      testId={`shortcut-${id}`}
      // Only while the stored chord is the one refused: an edit in progress or a newer chord has its own answer.
      alert={!editing && !unheard && refusal && refusal.binding === binding.current_binding ? refusal.message : undefined}
    >
      <button
        ref={box}
        type="button"
        className="shortcut-box"
        data-editing={editing}
        aria-label={`${title}: ${text}`}
        onClick={() => (kelvo ? void startKeyMonitor() : startPageKeys())}
      >
        {text}
      </button>
      <ResetButton label={t('common.reset')} disabled={updating} onClick={() => void useSettingsStore.getState().resetBinding(id)} />
    </SettingRow>
  );
}
