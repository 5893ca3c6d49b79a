import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { platform } from '../../lib/platform';
import { listen } from '../../lib/transport';
import { ModalDialog } from '../../components/ModalDialog';
import { MilestoneBadge } from './MilestoneBadge';
import { badgeTiers, type Achievement } from './statsRules';

// Milestones reached since the last look, celebrated only while the window is visible and focused.
export function Celebration() {
  const { t } = useTranslation();
  const [queue, setQueue] = useState<string[]>([]);
  const [tiers, setTiers] = useState<Record<string, number>>({});

  const check = useCallback(async () => {
    try {
      const [visible, focused] = await Promise.all([platform().isVisible(), platform().isFocused()]);
      if (!visible || !focused) return;
      const ids = await commands.takeCelebrations();
      if (Array.isArray(ids) && ids.length > 0) setQueue((q) => [...q, ...ids]);
    } catch {
      // not known or not available: nothing to celebrate now
    }
  }, []);

  useEffect(() => {
    void check();
    const subs = [listen('tivok-milestones', () => void check()), platform().onFocusChanged((f) => f && void check()).catch(() => () => {})];
    return () => subs.forEach((p) => void p.then((un) => un?.()));
  }, [check]);

  const shown = queue.at(-1);
  useEffect(() => {
    if (!shown) return;
    commands
      .getAchievements()
      .then((list: Achievement[]) => Array.isArray(list) && setTiers(badgeTiers(list)))
      .catch(() => {});
  }, [shown]);

  if (!shown) return null;
  const close = () => setQueue([]);
  return (
    <ModalDialog
      open
      onClose={close}
      title={t(`milestones.items.${shown}.title`, { defaultValue: shown })}
      description={t(`milestones.items.${shown}.body`, { defaultValue: '' })}
      closeLabel={t('milestones.celebrate.closeLabel')}
      footer={
        <button type="button" className="button-primary" onClick={close}>
          {t('milestones.celebrate.close')}
        </button>
      }
    >
      <div className="relative flex justify-center py-4">
        <div className="seal-ripple absolute h-28 w-28" aria-hidden="true" />
        <div className="seal-stamp">
          <MilestoneBadge id={shown} tier={tiers[shown] ?? 1} reached fraction={1} size={112} />
        </div>
      </div>
    </ModalDialog>
  );
}
