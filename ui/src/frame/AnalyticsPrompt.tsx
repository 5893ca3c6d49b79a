import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../lib/commands';
import { ModalDialog } from '../components/ModalDialog';

const FIRST_LOOK_MS = 3000;
const NEXT_LOOK_MS = 2000;

const dialogOpen = () => document.querySelector('[role="dialog"]') !== null;

// Asks once per main view, never over another dialog, whether anonymous counts may be shared.
export function AnalyticsPrompt() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let live = true;
    const look = () => {
      if (!live) return;
      if (dialogOpen()) timer = setTimeout(look, NEXT_LOOK_MS);
      else setOpen(true);
    };
    commands
      .getAnalyticsPrompted()
      .then((prompted) => {
        if (live && prompted !== true) timer = setTimeout(look, FIRST_LOOK_MS);
      })
      .catch(() => {});
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, []);

  const answer = (optIn: boolean) => {
    setOpen(false);
    commands.answerAnalyticsPrompt(optIn).catch(() => {});
  };

  return (
    <ModalDialog
      open={open}
      onClose={() => answer(false)}
      title={t('analytics.prompt.title')}
      closeLabel={t('analytics.prompt.no')}
      footer={
        <>
          <button type="button" className="button-secondary" onClick={() => answer(false)}>
            {t('analytics.prompt.no')}
          </button>
          <button type="button" className="button-primary" onClick={() => answer(true)}>
            {t('analytics.prompt.yes')}
          </button>
        </>
      }
    >
      <p>{t('analytics.prompt.body')}</p>
    </ModalDialog>
  );
}
