import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { numberLocale } from '../../i18n/languages';
import { platform as services } from '../../lib/platform';
import { useSettingsStore } from '../../lib/settingsStore';
import { showToast } from '../../lib/toast';
import { SettingRow, SettingsGroup, Toggle } from '../../components/Settings';
import { ShortcutRow } from '../general/ShortcutRow';
import { languageDisplayName } from '../models/speechLanguages';
import { FormatterModelCard } from './FormatterModelCard';
import { addSnippet, appStyleOptions, appsToList, MODES, modelSizeText, OUTPUT_LANGUAGES, removeSnippet, TONES, type Snippet } from './formattingRules';

interface ModelOption {
  filename: string;
  name: string;
  size_bytes: number;
  installed: boolean;
  selected: boolean;
  custom?: boolean;  // a GGUF file the user put in the formatter folder
}

export function FormattingPage() {
  const { t, i18n } = useTranslation();
  const s = useSettingsStore();
  const settings = s.settings;
  const [topApps, setTopApps] = useState<{ id: string; name: string }[]>([]);
  const [models, setModels] = useState<ModelOption[]>([]);
  const [trigger, setTrigger] = useState('');
  const [text, setText] = useState('');

  const loadModels = () =>
    commands.getFormatterModels().then((list: ModelOption[]) => Array.isArray(list) && setModels(list)).catch(() => {});
  useEffect(() => {
    commands.getTivokStats().then((st: { top_apps?: { id: string; name: string }[] }) => setTopApps(st?.top_apps ?? [])).catch(() => {});
    void loadModels();
    // A model file put in the folder by hand is listed when the window gets the focus back.
    const sub = services().onFocusChanged((focused) => focused && void loadModels()).catch(() => null);
    return () => void sub.then((un) => un?.());
  }, []);

  const backend = (settings?.format_backend as string | undefined) ?? 'auto';
  const mode = (settings?.format_mode as string | undefined) ?? 'clean';
  const tone = (settings?.format_tone as string | undefined) ?? 'none';
  const snippets: Snippet[] = (settings?.snippets as Snippet[] | undefined) ?? [];
  const styles = (settings?.format_app_styles as Record<string, { mode: string; tone: string }> | undefined) ?? {};
  const snippetsBusy = s.isUpdating.snippets === true;
  const selected = models.find((m) => m.selected);
  const modeLabel = (m: string) => t(`formatting.mode.${m}`);
  const toneLabel = (x: string) => t(`formatting.tone.${x}`);

  const add = () => {
    const r = addSnippet(snippets, trigger, text);
    if (r.kind === 'duplicate') showToast('error', t('snippets.duplicate', { trigger: r.trigger }));
    if (r.kind !== 'added') return;
    void s.updateSetting('snippets', r.list);
    setTrigger('');
    setText('');
  };

  return (
    <div className="page" data-page="formatting">
      <h2 className="page-title">{t('sidebar.formatting')}</h2>
      <div className="paper-card paper-ruled flex flex-col gap-1 p-3" data-testid="worked-example">
        <span className="text-xs uppercase text-[var(--color-mid-gray)]">{t('formatting.example.heard')}</span>
        <span className="font-hand">{t('formatting.example.before')}</span>
        <span className="text-xs uppercase text-[var(--color-mid-gray)]">{t('formatting.example.written')}</span>
        <span className="font-diary text-lg">{t('formatting.example.after')}</span>
      </div>

      <SettingsGroup title={t('formatting.title')}>
        <SettingRow title={t('formatting.ai.label')} description={t('formatting.ai.description')}>
          <Toggle label={t('formatting.ai.label')} checked={backend !== 'off'} busy={s.isUpdating.format_backend} onChange={(v) => void s.updateSetting('format_backend', v ? 'auto' : 'off')} />
        </SettingRow>
        <SettingRow title={t('formatting.smartCaps.label')} description={t('formatting.smartCaps.description')}>
          <Toggle label={t('formatting.smartCaps.label')} checked={settings?.smart_capitalization !== false} busy={s.isUpdating.smart_capitalization} onChange={(v) => void s.updateSetting('smart_capitalization', v)} />
        </SettingRow>
        <SettingRow title={t('formatting.british.label')} description={t('formatting.british.description')}>
          <Toggle label={t('formatting.british.label')} checked={settings?.british_spelling === true} busy={s.isUpdating.british_spelling} onChange={(v) => void s.updateSetting('british_spelling', v)} />
        </SettingRow>
        <SettingRow title={t('formatting.mode.label')} description={t('formatting.mode.description')}>
          <select className="settings-select" aria-label={t('formatting.mode.label')} value={mode} disabled={s.isUpdating.format_mode} onChange={(e) => void s.updateSetting('format_mode', e.target.value)}>
            {MODES.map((m) => (
              <option key={m} value={m} title={t(`formatting.mode.${m}Hint`)}>{modeLabel(m)}</option>
            ))}
          </select>
          <span className="max-w-[160px] text-xs text-[var(--color-mid-gray)]">{t(`formatting.mode.${mode}Hint`, { defaultValue: '' })}</span>
        </SettingRow>
        <SettingRow title={t('formatting.tone.label')} description={t('formatting.tone.description')}>
          <select className="settings-select" aria-label={t('formatting.tone.label')} value={tone} disabled={s.isUpdating.format_tone} onChange={(e) => void s.updateSetting('format_tone', e.target.value)}>
            {TONES.map((x) => (
              <option key={x} value={x}>{toneLabel(x)}</option>
            ))}
          </select>
        </SettingRow>
      </SettingsGroup>

      <SettingsGroup title={t('formatterModel.title')}>
        {models.length > 1 && (
          <SettingRow title={t('formatterModel.picker.label')} description={t('formatterModel.picker.description')}>
            <select
              className="settings-select"
              aria-label={t('formatterModel.picker.label')}
              value={selected?.filename ?? ''}
              onChange={async (e) => {
                await commands.setFormatterModel(e.target.value).catch(() => {});
                await s.refreshSettings();
                await loadModels();
              }}
            >
              {!selected && <option value="" />}
              {models.map((m) => (
                <option key={m.filename} value={m.filename}>
                  {m.custom
                    ? t('formatterModel.picker.own', { name: m.name, size: modelSizeText(m.size_bytes, numberLocale(i18n.language)) })
                    : t(m.filename.includes('-2B-') ? 'formatterModel.picker.accurate' : 'formatterModel.picker.standard', {
                        size: modelSizeText(m.size_bytes, numberLocale(i18n.language)),
                      })}
                </option>
              ))}
            </select>
          </SettingRow>
        )}
        <FormatterModelCard key={selected?.filename ?? 'none'} kind="formatter" />
      </SettingsGroup>

      <SettingsGroup title={t('editByVoice.title')} description={t('editByVoice.intro')}>
        <ShortcutRow id="command" />
        <FormatterModelCard kind="command" />
        <SettingRow title={t('editByVoice.writeIn.label')} description={t('editByVoice.writeIn.description')}>
          <select
            className="settings-select"
            aria-label={t('editByVoice.writeIn.label')}
            value={(settings?.output_language as string | undefined) ?? ''}
            disabled={s.isUpdating.output_language}
            onChange={(e) => void s.updateSetting('output_language', e.target.value)}
          >
            <option value="">{t('editByVoice.writeIn.asSpoken')}</option>
            {OUTPUT_LANGUAGES.map((c) => (
              <option key={c} value={c}>{languageDisplayName(c, i18n.language)}</option>
            ))}
          </select>
        </SettingRow>
      </SettingsGroup>

      <SettingsGroup title={t('snippets.title')} description={t('snippets.intro')}>
        {snippets.map((sn) => (
          <div key={sn.trigger} className="settings-row" data-testid="snippet">
            <div className="settings-row-text min-w-0">
              <span className="font-medium">{sn.trigger}</span>
              <span className="line-clamp-3 whitespace-pre-line text-sm text-[var(--color-mid-gray)]">{sn.text}</span>
            </div>
            <button type="button" className="button-ghost text-sm" disabled={snippetsBusy} aria-label={t('snippets.remove', { trigger: sn.trigger })} onClick={() => void s.updateSetting('snippets', removeSnippet(snippets, sn.trigger))}>
              {t('snippets.removeShort')}
            </button>
          </div>
        ))}
        <div className="flex flex-col gap-2 p-3">
          <input className="settings-input" maxLength={60} placeholder={t('snippets.triggerPlaceholder')} aria-label={t('snippets.triggerPlaceholder')} value={trigger} onChange={(e) => setTrigger(e.target.value)} />
          <textarea className="settings-input" rows={3} placeholder={t('snippets.textPlaceholder')} aria-label={t('snippets.textPlaceholder')} value={text} onChange={(e) => setText(e.target.value)} />
          <p className="m-0 text-xs text-[var(--color-mid-gray)]">{t('snippets.richHint')}</p>
          <button type="button" className="button-primary self-start" disabled={!trigger.trim() || !text.trim() || snippetsBusy} onClick={add}>
            {t('snippets.add')}
          </button>
        </div>
      </SettingsGroup>

      <SettingsGroup title={t('formatting.paste.title')}>
        <ShortcutRow id="paste_raw" />
      </SettingsGroup>

      <SettingsGroup title={t('formatting.apps.title')} description={t('formatting.apps.description')}>
        {appsToList(topApps, styles).length === 0 ? (
          <p className="empty-text m-0 font-hand">{t('formatting.apps.empty')}</p>
        ) : (
          appsToList(topApps, styles).map((app) => {
            const st = styles[app.id];
            return (
              <SettingRow key={app.id} title={app.name} description={app.id} inlineDescription>
                <select
                  className="settings-select"
                  aria-label={app.name}
                  value={st ? `${st.mode}:${st.tone}` : 'default'}
                  onChange={async (e) => {
                    const v = e.target.value;
                    const [m, x] = v.split(':');
                    await commands.setAppStyle(app.id, v === 'default' ? null : { mode: m, tone: x }).catch(() => {});
                    await s.refreshSettings();
                  }}
                >
                  {appStyleOptions().map((o) => (
                    <option key={o.value} value={o.value}>
                      {o.value === 'default' ? t('formatting.apps.useDefault') : o.mode === 'polished' && o.tone !== 'none' ? `${modeLabel(o.mode!)}, ${toneLabel(o.tone!)}` : modeLabel(o.mode!)}
                    </option>
                  ))}
                </select>
              </SettingRow>
            );
          })
        )}
      </SettingsGroup>
    </div>
  );
}
