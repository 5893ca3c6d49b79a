import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { platform } from '../lib/platform';
import { useSettingsStore } from '../lib/settingsStore';
import { Markdown } from '../components/Markdown';
import { ModalDialog } from '../components/ModalDialog';
import { bundledNotes, noteToShow, type ReleaseNote } from './whatsNew';

const NOTES = bundledNotes(import.meta.glob<string>('../../release-notes/*.md', { eager: true, query: '?raw', import: 'default' }));

// The note of this version, once, when the settings ask for it.
export function WhatsNewDialog() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const wanted = settings !== null && settings.show_whats_new_on_update === true;
  const lastSeen = settings?.whats_new_last_seen_version as string | undefined;
  const [note, setNote] = useState<ReleaseNote | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(null);

  useEffect(() => {
    if (!wanted || NOTES.length === 0) {
      setNote(null);
      return;
    }
    let live = true;
    platform()
      .appVersion()
      .then((v) => live && setNote(noteToShow(NOTES, v, lastSeen)))
      .catch((e) => console.error('Failed to load release notes:', e));
    return () => {
      live = false;
    };
  }, [wanted, lastSeen]);

  if (!note || note.version === dismissed) return null;
  const close = () => {
    setDismissed(note.version);
    void useSettingsStore.getState().updateSetting('whats_new_last_seen_version', note.version);
  };
  return (
    <ModalDialog open onClose={close} title={t('whatsNew.titleVersion', { version: note.version })} closeLabel={t('common.close')}>
      <Markdown
        text={note.markdown}
        onOpenLink={(url) => void platform().openUrl(url).catch((e) => console.error('Failed to open release note link:', e))}
      />
    </ModalDialog>
  );
}
