import { useEffect, useRef, useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { Loader2, RefreshCw, X } from 'lucide-react';
import { commands } from '../../lib/commands';
import { useSettingsStore } from '../../lib/settingsStore';
import { SettingRow, SettingsGroup } from '../../components/Settings';
import { ShortcutRow } from '../general/ShortcutRow';
import { Select } from '../advanced/AdvancedPage';
import {
  apiView, canCreatePrompt, canDeletePrompt, canUpdatePrompt, listsModelsOnChoice, searchModels, type Prompt,
} from './cloudAiRules';

const store = () => useSettingsStore.getState();

// The searchable drop-down of model names; a typed name that matches nothing can be taken as it is.
function ModelSelect({ value, options, loading, disabled, onChoose }: {
  value: string;
  options: string[];
  loading: boolean;
  disabled: boolean;
  onChoose: (name: string) => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) {
        setOpen(false);
        setQuery('');
      }
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [open]);
  const found = searchModels(options, query, value);
  const take = (name: string) => {
    setOpen(false);
    setQuery('');
    onChoose(name);
  };
  const placeholder = options.length > 0 ? t('settings.postProcessing.api.model.placeholderWithOptions') : t('settings.postProcessing.api.model.placeholderNoOptions');
  return (
    <div ref={box} className="relative flex-1" data-testid="model-select">
      <div className="flex items-center gap-1 rounded border border-[var(--color-line)] px-2">
        <input
          className="flex-1 bg-transparent py-1 text-sm outline-none"
          role="combobox"
          aria-expanded={open}
          aria-label={t('settings.postProcessing.api.model.title')}
          placeholder={value || placeholder}
          value={open ? query : value}
          disabled={disabled}
          onFocus={() => setOpen(true)}
          onChange={(e) => {
            setOpen(true);
            setQuery(e.target.value);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              setOpen(false);
              setQuery('');
            } else if (e.key === 'Enter') {
              const first = found.options[0] ?? found.create;
              if (first) take(first);
            }
          }}
        />
        {loading && <Loader2 size={13} className="animate-spin" aria-hidden="true" />}
        {value && !disabled && (
          <button type="button" className="icon-button" aria-label={t('settings.postProcessing.api.model.clear')} onClick={() => take('')}>
            <X size={13} aria-hidden="true" />
          </button>
        )}
      </div>
      {open && (
        <div className="dropdown-panel" role="listbox" style={{ insetInlineStart: 0, width: '100%' }}>
          <div className="dropdown-options">
            {loading ? (
              <span className="dropdown-empty">{t('common.loading')}</span>
            ) : found.options.length === 0 && !found.create ? (
              <span className="dropdown-empty">{t('settings.postProcessing.api.model.none')}</span>
            ) : (
              <>
                {found.options.map((o) => (
                  <button key={o} type="button" role="option" aria-selected={o === value} className="dropdown-option" onClick={() => take(o)}>
                    {o}
                  </button>
                ))}
                {found.create && (
                  <button type="button" role="option" aria-selected={false} className="dropdown-option" onClick={() => take(found.create as string)}>
                    {t('settings.postProcessing.api.model.use', { name: found.create })}
                  </button>
                )}
              </>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

// A field that keeps its own text while typing and saves when it is left.
function useDraft(stored: string) {
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  return [text, setText] as const;
}

function ApiGroup() {
  const { t } = useTranslation();
  const settings = useSettingsStore((s) => s.settings);
  const fetched = useSettingsStore((s) => s.postProcessModelOptions);
  const updating = useSettingsStore((s) => s.isUpdating);
  const view = apiView(settings, fetched);
  const id = view.selectedId;
  const [unavailable, setUnavailable] = useState(false);
  const [baseUrl, setBaseUrl] = useDraft(view.baseUrl);
  const [apiKey, setApiKey] = useDraft(view.apiKey);

  const chooseProvider = async (next: string) => {
    setUnavailable(false);
    if (next === id) return;
    if (next === 'apple_intelligence') {
      const ok = await commands.checkAppleIntelligenceAvailable().catch(() => false);
      if (ok !== true) setUnavailable(true);
    }
    await store().setPostProcessProvider(next);
    if (listsModelsOnChoice(next, store().settings)) void store().fetchPostProcessModels(next);
  };
  const saveBaseUrl = () => {
    const text = baseUrl.trim();
    if (!text || text === view.baseUrl) return;
    void store().updatePostProcessBaseUrl(id, text);
  };
  const saveApiKey = () => {
    const text = apiKey.trim();
    if (text === view.apiKey) return;
    void store().updatePostProcessApiKey(id, text);
  };
  const listing = updating[`post_process_models_fetch:${id}`] === true;
  const custom = id === 'custom';
  return (
    <SettingsGroup title={t('settings.postProcessing.api.title')}>
      <SettingRow title={t('settings.postProcessing.api.provider.title')} description={t('settings.postProcessing.api.provider.description')} testId="row-provider">
        <Select
          label={t('settings.postProcessing.api.provider.title')}
          value={view.providers.some((p) => p.id === id) ? id : ''}
          options={view.providers.map((p) => ({ value: p.id, label: p.label }))}
          onChange={(v) => void chooseProvider(v)}
        />
      </SettingRow>
      {id === 'apple_intelligence' ? (
        unavailable && (
          <div className="notice-box m-2 text-sm text-[var(--color-error)]" role="alert" data-testid="apple-unavailable">
            {t('settings.postProcessing.api.appleIntelligence.unavailable')}
          </div>
        )
      ) : (
        <>
          {custom && (
            <SettingRow title={t('settings.postProcessing.api.baseUrl.title')} description={t('settings.postProcessing.api.baseUrl.description')} testId="row-base-url">
              <input
                className="settings-input w-72"
                aria-label={t('settings.postProcessing.api.baseUrl.title')}
                placeholder={t('settings.postProcessing.api.baseUrl.placeholder')}
                value={baseUrl}
                disabled={updating[`post_process_base_url:${id}`] === true}
                title={updating[`post_process_base_url:${id}`] ? t('settings.postProcessing.api.baseUrl.managed') : undefined}
                onChange={(e) => setBaseUrl(e.target.value)}
                onBlur={saveBaseUrl}
              />
            </SettingRow>
          )}
          <SettingRow title={t('settings.postProcessing.api.apiKey.title')} description={t('settings.postProcessing.api.apiKey.description')} testId="row-api-key">
            <input
              type="password"
              className="settings-input w-72"
              aria-label={t('settings.postProcessing.api.apiKey.title')}
              placeholder={t('settings.postProcessing.api.apiKey.placeholder')}
              value={apiKey}
              disabled={updating[`post_process_api_key:${id}`] === true}
              onChange={(e) => setApiKey(e.target.value)}
              onBlur={saveApiKey}
            />
          </SettingRow>
          <SettingRow
            title={t('settings.postProcessing.api.model.title')}
            description={custom ? t('settings.postProcessing.api.model.descriptionCustom') : t('settings.postProcessing.api.model.descriptionDefault')}
            stacked
            inlineDescription
            testId="row-model"
          >
            <div className="flex w-full items-center gap-2">
              <ModelSelect
                value={view.model}
                options={view.modelOptions}
                loading={listing}
                disabled={updating[`post_process_model:${id}`] === true}
                onChoose={(name) => void store().updatePostProcessModel(id, name)}
              />
              <button
                type="button"
                className="icon-button border-[var(--color-line)]"
                aria-label={t('settings.postProcessing.api.model.refreshModels')}
                title={t('settings.postProcessing.api.model.refreshModels')}
                disabled={listing}
                onClick={() => void store().fetchPostProcessModels(id)}
              >
                <RefreshCw size={14} className={listing ? 'animate-spin' : ''} aria-hidden="true" />
              </button>
            </div>
          </SettingRow>
        </>
      )}
    </SettingsGroup>
  );
}

function PromptFields({ name, text, setName, setText }: { name: string; text: string; setName: (v: string) => void; setText: (v: string) => void }) {
  const { t } = useTranslation();
  return (
    <>
      <label className="flex flex-col gap-1 text-sm">
        {t('settings.postProcessing.prompts.promptLabel')}
        <input className="settings-input" placeholder={t('settings.postProcessing.prompts.promptLabelPlaceholder')} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-sm">
        {t('settings.postProcessing.prompts.promptInstructions')}
        <textarea className="settings-input min-h-28 resize-y" placeholder={t('settings.postProcessing.prompts.promptInstructionsPlaceholder')} value={text} onChange={(e) => setText(e.target.value)} />
      </label>
      <p className="m-0 text-xs text-[var(--color-mid-gray)]">
        <Trans i18nKey="settings.postProcessing.prompts.promptTip" components={{ code: <code /> }} />
      </p>
    </>
  );
}

function PromptEditor() {
  const { t } = useTranslation();
  const prompts: Prompt[] = useSettingsStore((s) => (Array.isArray(s.settings?.post_process_prompts) ? s.settings.post_process_prompts : []));
  const selectedId = useSettingsStore((s) => (s.settings?.post_process_selected_prompt_id as string | null | undefined) ?? null);
  const selecting = useSettingsStore((s) => s.isUpdating.post_process_selected_prompt_id === true);
  const selected = prompts.find((p) => p.id === selectedId) ?? null;
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? '');
    setText(selected?.prompt ?? '');
  }, [creating, selectedId, selected?.name, selected?.prompt]);

  const update = async () => {
    if (!selected) return;
    try {
      await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
      await store().refreshSettings();
    } catch (e) {
      console.error('Failed to update prompt:', e);
    }
  };
  const remove = async () => {
    if (!selected) return;
    try {
      await commands.deletePostProcessPrompt(selected.id);
      await store().refreshSettings();
      setCreating(false);
    } catch (e) {
      console.error('Failed to delete prompt:', e);
    }
  };
  const create = async () => {
    try {
      const r = await commands.addPostProcessPrompt(name.trim(), text.trim());
      if (r.status !== 'ok') {
        console.error('Failed to create prompt:', r.error);
        return;
      }
      await store().refreshSettings();
      await store().updateSetting('post_process_selected_prompt_id', r.data?.id);
      setCreating(false);
    } catch (e) {
      console.error('Failed to create prompt:', e);
    }
  };

  return (
    <SettingsGroup title={t('settings.postProcessing.prompts.title')}>
      <SettingRow title={t('settings.postProcessing.prompts.selectedPrompt.title')} description={t('settings.postProcessing.prompts.selectedPrompt.description')} stacked testId="row-prompt">
        <div className="flex w-full flex-col gap-3" data-testid="prompt-editor">
          <div className="flex items-center gap-2">
            <Select
              label={t('settings.postProcessing.prompts.selectedPrompt.title')}
              value={selectedId ?? ''}
              placeholder={prompts.length === 0 ? t('settings.postProcessing.prompts.noPrompts') : t('settings.postProcessing.prompts.selectPrompt')}
              options={prompts.map((p) => ({ value: p.id, label: p.name }))}
              disabled={selecting || creating}
              onChange={(v) => {
                setCreating(false);
                void store().updateSetting('post_process_selected_prompt_id', v);
              }}
            />
            <button
              type="button"
              className="button-primary"
              disabled={creating}
              onClick={() => {
                setCreating(true);
                setName('');
                setText('');
              }}
            >
              {t('settings.postProcessing.prompts.createNew')}
            </button>
          </div>
          {creating ? (
            <>
              <PromptFields name={name} text={text} setName={setName} setText={setText} />
              <div className="flex gap-2">
                <button type="button" className="button-primary" disabled={!canCreatePrompt(name, text)} onClick={() => void create()}>
                  {t('settings.postProcessing.prompts.createPrompt')}
                </button>
                <button
                  type="button"
                  className="button-secondary"
                  onClick={() => {
                    setCreating(false);
                    setName(selected?.name ?? '');
                    setText(selected?.prompt ?? '');
                  }}
                >
                  {t('settings.postProcessing.prompts.cancel')}
                </button>
              </div>
            </>
          ) : selected ? (
            <>
              <PromptFields name={name} text={text} setName={setName} setText={setText} />
              <div className="flex gap-2">
                <button type="button" className="button-primary" disabled={!canUpdatePrompt(name, text, selected)} onClick={() => void update()}>
                  {t('settings.postProcessing.prompts.updatePrompt')}
                </button>
                <button type="button" className="button-secondary" disabled={!canDeletePrompt(selected, prompts.length)} onClick={() => void remove()}>
                  {t('settings.postProcessing.prompts.deletePrompt')}
                </button>
              </div>
            </>
          ) : (
            <div className="notice-box text-sm text-[var(--color-mid-gray)]">
              {prompts.length > 0 ? t('settings.postProcessing.prompts.selectToEdit') : t('settings.postProcessing.prompts.createFirst')}
            </div>
          )}
        </div>
      </SettingRow>
    </SettingsGroup>
  );
}

export function CloudAiPage() {
  const { t } = useTranslation();
  return (
    <div className="page flex flex-col gap-5" data-page="postprocessing">
      <div className="notice-box border-[var(--color-warning)] text-sm" role="note" data-testid="cloud-notice">
        {t('settings.postProcessing.cloudNotice')}
      </div>
      <SettingsGroup title={t('settings.postProcessing.hotkey.title')}>
        <ShortcutRow id="transcribe_with_post_process" title={t('settings.general.shortcut.bindings.transcribe_with_post_process.name')} description={t('settings.general.shortcut.bindings.transcribe_with_post_process.description')} />
      </SettingsGroup>
      <ApiGroup />
      <PromptEditor />
    </div>
  );
}
