// Release notes: which note the What's New dialog shows for this version.
export interface ReleaseNote {
  version: string;
  markdown: string;
}

// "v1.2.3-beta" reads as [1, 2, 3]; a text without three leading numbers does not read at all.
export function parseVersion(text: string | null | undefined): [number, number, number] | null {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec((text ?? '').trim().replace(/^[vV]/, ''));
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

// Number by number; either side unreadable counts as equal.
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return 0;
}

// The newest note not above the application's version and above the last one seen.
export function noteToShow(notes: ReleaseNote[], appVersion: string, lastSeen: string | null | undefined): ReleaseNote | null {
  if (!parseVersion(appVersion)) return null;
  const seen = parseVersion(lastSeen) ? (lastSeen as string) : null;
  const candidates = notes
    .filter((n) => parseVersion(n.version))
    .filter((n) => compareVersions(n.version, appVersion) <= 0)
    .filter((n) => !seen || compareVersions(n.version, seen) > 0)
    .sort((a, b) => compareVersions(b.version, a.version));
  return candidates[0] ?? null;
}

// The notes compiled into the interface: release-notes/<version>.md.
export function bundledNotes(files: Record<string, string>): ReleaseNote[] {
  return Object.entries(files)
    .map(([path, markdown]) => ({ version: path.split('/').pop()!.replace(/\.md$/, ''), markdown }))
    .filter((n) => parseVersion(n.version) !== null);
}

export function safeLink(href: string | null | undefined): string | null {
  try {
    const u = new URL(href ?? '');
    return ['http:', 'https:', 'mailto:'].includes(u.protocol) ? u.href : null;
  } catch {
    return null;
  }
}

export const safeImage = (src: string | null | undefined) =>
  !!src && src.startsWith('/release-notes/') && !src.includes('\\') && !src.includes('..');
