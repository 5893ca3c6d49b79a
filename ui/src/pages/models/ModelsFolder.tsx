import { useEffect, useState } from 'react';
import { FolderOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { commands } from '../../lib/commands';
import { showToast } from '../../lib/toast';

// The models folder's place in the data folder.
export function modelsFolderPath(dataDir: string): string {
  return `${dataDir.replace(/[/\\]+$/, '')}/models`;
}

// Where model files go, with a button that shows the folder; a file put there is listed by itself.
export function ModelsFolder() {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands
      .getAppDirPath()
      .then((r) => {
        if (live && r.status === 'ok' && typeof r.data === 'string') setPath(modelsFolderPath(r.data));
      })
      .catch((e) => console.error('Failed to read the data folder:', e));
    return () => {
      live = false;
    };
  }, []);
  const open = async () => {
    try {
      const r = await commands.openModelsFolder();
      if (r.status !== 'ok') showToast('error', String(r.error));
    } catch (e) {
      console.error('Failed to open the models folder:', e);
    }
  };
  return (
    <div className="models-folder" data-testid="models-folder">
      <span className="flex-1">
        {t('firstRun.modelsFolder.text')} {path && <code data-testid="models-folder-path">{path}</code>}
      </span>
      <button type="button" className="button-secondary inline-flex items-center gap-1" onClick={() => void open()}>
        <FolderOpen size={13} aria-hidden="true" /> {t('firstRun.modelsFolder.open')}
      </button>
    </div>
  );
}
