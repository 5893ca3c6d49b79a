import { Fragment, useEffect, useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { showToast } from '../../lib/toast';

export type ModelKind = 'speech' | 'formatter' | 'diarization';

// The models folder's place in the data folder.
export function modelsFolderPath(dataDir: string): string {
  return `${dataDir.replace(/[/\\]+$/, '')}/models`;
}

// A path that breaks only after its separators, always left to right (in Arabic and Hebrew too).
export function PathText({ path, testId }: { path: string; testId?: string }) {
  const parts = path.split(/(?<=[/\\])/);
  return (
    <code dir="ltr" className="path-text" data-testid={testId}>
      {parts.map((p, i) => (
        <Fragment key={i}>
          {p}
          {i < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </code>
  );
}

const TEXT: Record<ModelKind, string> = {
  speech: 'firstRun.modelsFolder.text',
  formatter: 'firstRun.modelsFolder.formatterText',
  diarization: 'firstRun.modelsFolder.diarizationText',
};

// Where model files of one kind go, with a button that shows the folder; a file put there is
// picked up by itself.
export function ModelsFolder({ kind = 'speech' }: { kind?: ModelKind }) {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .getModelFolders()
      .then((folders: Record<string, string | null> | null) => {
        const p = folders?.[kind];
        if (live && typeof p === 'string') setPath(p);
      })
      .catch((e: unknown) => console.error('Failed to read the model folders:', e));
    return () => {
      live = false;
    };
  }, [kind]);
  const open = async () => {
    try {
      const r = kind === 'speech' ? await commands.openModelsFolder() : await commands.openModelFolder(kind);
      if (r.status !== 'ok') showToast('error', String(r.error));
    } catch (e) {
      console.error('Failed to open the models folder:', e);
    }
  };
  return (
    <div className="models-folder" data-testid={kind === 'speech' ? 'models-folder' : `models-folder-${kind}`}>
      <span className="flex-1 min-w-0">
        {t(TEXT[kind])} {path && <PathText path={path} testId={kind === 'speech' ? 'models-folder-path' : `models-folder-path-${kind}`} />}
      </span>
      <button type="button" className="button-secondary inline-flex shrink-0 items-center gap-1" onClick={() => void open()}>
        <FolderOpen size={13} aria-hidden="true" /> {t('firstRun.modelsFolder.open')}
      </button>
    </div>
  );
}
