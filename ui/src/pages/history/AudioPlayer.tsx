import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { Pause, Play } from 'lucide-react';
import { commands } from '../../lib/commands';
import { readFileBytes } from '../../lib/platformFiles';
import { platformName } from '../../lib/theme';
import { clock, PlaybackCoordinator, seekFill } from './historyRules';
import type { RowTexts } from './rowTexts';

const PLAY = <Play size={14} aria-hidden="true" />;
const PAUSE = <Pause size={14} aria-hidden="true" />;

export const PlaybackContext = createContext<PlaybackCoordinator>(new PlaybackCoordinator());

// The recording's address: an in-memory WAV on Linux, the local-asset scheme elsewhere.
async function recordingUrl(path: string): Promise<{ url: string; owned: boolean }> {
  if (platformName() === 'linux') {
    const bytes = await readFileBytes(path);
    return { url: URL.createObjectURL(new Blob([bytes as BlobPart], { type: 'audio/wav' })), owned: true };
  }
  return { url: `asset://localhost/${encodeURIComponent(path)}`, owned: false };
}

export function AudioPlayer({ fileName, onPlaying, texts }: { fileName: string; onPlaying?: (playing: boolean) => void; texts: RowTexts }) {
  const coordinator = useContext(PlaybackContext);
  const audio = useRef<HTMLAudioElement>(null);
  const owned = useRef<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [elapsed, setElapsed] = useState(0);
  const [dragging, setDragging] = useState(false);
  const dragValue = useRef(0);
  const self = useRef({ pause: () => audio.current?.pause() }).current;

  // The in-memory recording goes with the row or with the next address.
  useEffect(
    () => () => {
      coordinator.stopped(self);
      if (owned.current) URL.revokeObjectURL(owned.current);
      owned.current = null;
    },
    [coordinator, self],
  );

  useEffect(() => onPlaying?.(playing), [playing, onPlaying]);

  useEffect(() => {
    if (!playing || dragging) return;
    let frame = 0;
    const follow = () => {
      if (audio.current) setElapsed(audio.current.currentTime);
      frame = requestAnimationFrame(follow);
    };
    frame = requestAnimationFrame(follow);
    return () => cancelAnimationFrame(frame);
  }, [playing, dragging]);

  useEffect(() => {
    if (!dragging) return;
    const release = () => {
      setDragging(false);
      if (audio.current) audio.current.currentTime = dragValue.current;
    };
    window.addEventListener('mouseup', release);
    window.addEventListener('touchend', release);
    return () => {
      window.removeEventListener('mouseup', release);
      window.removeEventListener('touchend', release);
    };
  }, [dragging]);

  useEffect(() => {
    if (url && audio.current) void audio.current.play().catch((e: unknown) => console.error('Failed to play recording:', e));
  }, [url]);

  const press = async () => {
    const el = audio.current;
    if (url && el) {
      if (el.paused) void el.play().catch((e: unknown) => console.error('Failed to play recording:', e));
      else el.pause();
      return;
    }
    setFetching(true);
    try {
      const r = (await commands.getAudioFilePath(fileName)) as { status: string; data?: string; error?: unknown };
      if (r.status !== 'ok' || typeof r.data !== 'string') throw r.error;
      const next = await recordingUrl(r.data);
      if (owned.current) URL.revokeObjectURL(owned.current);
      owned.current = next.owned ? next.url : null;
      setUrl(next.url);
    } catch (e) {
      console.error('Failed to locate the recording:', e);
    } finally {
      setFetching(false);
    }
  };

  const fill = seekFill(elapsed, duration);
  return (
    <div className="audio-player" data-testid="audio-player" data-playing={playing} data-url={url ?? ''}>
      {/* The element exists once the recording's address is known: nothing is loaded before. */}
      {url && <audio
        ref={audio}
        preload="metadata"
        src={url}
        onLoadedMetadata={(e) => setDuration(e.currentTarget.duration)}
        onDurationChange={(e) => setDuration(e.currentTarget.duration)}
        onPlay={() => {
          coordinator.started(self);
          setPlaying(true);
        }}
        onPause={() => {
          coordinator.stopped(self);
          setPlaying(false);
        }}
        onEnded={(e) => {
          coordinator.stopped(self);
          setPlaying(false);
          setElapsed(e.currentTarget.duration);
        }}
      />}
      <button
        type="button"
        className="icon-button"
        aria-label={playing ? texts.pause : texts.play}
        disabled={fetching}
        onClick={() => void press()}
      >
        {playing ? PAUSE : PLAY}
      </button>
      <span className="audio-time" data-testid="elapsed">{clock(elapsed)}</span>
      <input
        type="range"
        className="audio-seek"
        min={0}
        max={Number.isFinite(duration) ? duration : 0}
        step={0.01}
        value={Number.isFinite(elapsed) ? elapsed : 0}
        style={{ ['--fill' as string]: `${fill}%` }}
        aria-label={texts.seek}
        onMouseDown={() => setDragging(true)}
        onTouchStart={() => setDragging(true)}
        onChange={(e) => {
          const v = Number(e.currentTarget.value);
          setElapsed(v);
          if (dragging) dragValue.current = v;
          else if (audio.current) audio.current.currentTime = v;
        }}
      />
      <span className="audio-time" data-testid="duration">{clock(duration)}</span>
    </div>
  );
}
