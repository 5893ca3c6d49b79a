// The texts every history row shows, looked up once per language for the whole list rather
// than by each row as it mounts.
import { createContext } from 'react';
import type { TFunction } from 'i18next';

export interface RowTexts {
  language: string;
  t: TFunction;
  copy: string;
  save: string;
  unsave: string;
  restyle: string;
  retranscribe: string;
  remove: string;
  transcribing: string;
  failed: string;
  play: string;
  pause: string;
  seek: string;
}

export function rowTexts(t: TFunction, language: string): RowTexts {
  return {
    language,
    t,
    copy: t('settings.history.copyToClipboard'),
    save: t('settings.history.save'),
    unsave: t('settings.history.unsave'),
    restyle: t('settings.history.restyle.title'),
    retranscribe: t('settings.history.retranscribe'),
    remove: t('settings.history.delete'),
    transcribing: t('settings.history.transcribing'),
    failed: t('settings.history.transcriptionFailed'),
    play: t('settings.history.play'),
    pause: t('settings.history.pause'),
    seek: t('settings.history.seek'),
  };
}

export const RowTextsContext = createContext<RowTexts | null>(null);
