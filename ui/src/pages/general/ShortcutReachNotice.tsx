import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { writeClipboard } from '../../lib/desktop';
import { platform as services } from '../../lib/platform';
import { groupCommand, shortcutsLimited, useShortcutReach } from './shortcutReach';

// Asks again whenever a window of ours gets the focus back.
export function useFollowShortcutReach() {
  const refresh = useShortcutReach((s) => s.refresh);
  useEffect(() => {
    void refresh();
    const sub = services().onFocusChanged((focused) => focused && void refresh()).catch(() => null);
    return () => void sub.then((un) => un?.());
  }, [refresh]);
  return useShortcutReach((s) => s.reach);
}

function CommandLine({ label, command }: { label: string; command: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  return (
    <div className="reach-command">
      <span className="text-sm">{label}</span>
      <code dir="ltr" className="reach-command-text">{command}</code>
      <button
        type="button"
        className="button-secondary"
        onClick={() =>
          void writeClipboard(command)
            .then(() => setCopied(true))
            .catch(() => setCopied(false))
        }
      >
        {copied ? t('settings.general.shortcut.reach.copied') : t('settings.general.shortcut.reach.copy')}
      </button>
    </div>
  );
}

// One statement of how shortcuts are heard here; where they are not heard everywhere, the two ways
// out with the exact steps.
export function ShortcutReachNotice() {
  const { t } = useTranslation();
  const reach = useFollowShortcutReach();
  if (!reach) return null;
  const limited = shortcutsLimited(reach);
  return (
    <div
      className={limited ? 'notice-box reach-notice reach-limited' : 'reach-notice reach-ok text-xs text-[var(--color-mid-gray)]'}
      role={limited ? 'alert' : 'status'}
      data-testid="reach-notice"
      data-way={reach.way}
    >
      <p className="m-0">{t(`settings.general.shortcut.reach.way.${reach.way}`, { defaultValue: reach.way })}</p>
      {limited && (
        <>
          <p className="m-0 mt-2 font-semibold">{t('settings.general.shortcut.reach.waysOut')}</p>
          <ol className="reach-steps">
            <li>
              <span className="text-sm">{t('settings.general.shortcut.reach.group', { group: reach.input_group || 'input' })}</span>
              <CommandLine label="" command={groupCommand(reach.input_group)} />
            </li>
            <li>
              <span className="text-sm">{t('settings.general.shortcut.reach.desktop')}</span>
              <CommandLine label={t('settings.general.shortcut.reach.toggle')} command={reach.toggle_command} />
              <CommandLine label={t('settings.general.shortcut.reach.cancel')} command={reach.cancel_command} />
            </li>
          </ol>
        </>
      )}
    </div>
  );
}
