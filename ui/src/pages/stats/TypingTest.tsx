import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { typingVerdict } from './statsRules';

// Type the passage; the speed goes to the owner. Pasting and dropping are refused.
export function TypingTest({ onResult }: { onResult: (wpm: number) => void }) {
  const { t } = useTranslation();
  const passage = t('stats.typingTest.passage');
  const [typed, setTyped] = useState('');
  const [rejected, setRejected] = useState(false);
  const started = useRef<number | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => area.current?.focus(), []);
  const change = (text: string) => {
    if (started.current === null && text) {
      started.current = performance.now();
      setRejected(false);
    }
    setTyped(text);
    if ([...text].length < [...passage].length || started.current === null) return;
    const verdict = typingVerdict(passage, text, (performance.now() - started.current) / 1000);
    if (verdict.kind === 'rejected') {
      setRejected(true);
      setTyped('');
      started.current = null;
    } else if (verdict.kind === 'speed') onResult(verdict.wpm);
  };
  const chars = [...passage];
  const got = [...typed];
  return (
    <div className="flex flex-col gap-2" data-testid="typing-test">
      <p className="m-0 font-diary leading-7" aria-hidden="true">
        {chars.map((c, i) => (
          <span key={i} className={i < got.length ? (got[i] === c ? 'opacity-40' : 'text-[var(--color-error)]') : ''}>
            {c}
          </span>
        ))}
      </p>
      <textarea
        ref={area}
        rows={3}
        className="settings-input"
        placeholder={t('stats.typingTest.placeholder')}
        aria-label={passage}
        spellCheck={false}
        autoCorrect="off"
        autoCapitalize="off"
        autoComplete="off"
        value={typed}
        onPaste={(e) => e.preventDefault()}
        onDrop={(e) => e.preventDefault()}
        onChange={(e) => change(e.target.value)}
      />
      <p className={`m-0 text-sm ${rejected ? 'text-[var(--color-error)]' : 'text-[var(--color-mid-gray)]'}`} data-testid="typing-status">
        {rejected ? t('stats.typingTest.rejected') : t('stats.typingTest.start')}
      </p>
    </div>
  );
}
