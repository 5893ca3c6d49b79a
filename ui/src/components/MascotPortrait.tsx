// The mascot, a small owl with a quill: the full figure or the head alone.
export function MascotPortrait({ head = false, size = 92 }: { head?: boolean; size?: number }) {
  const viewBox = head ? '8 4 84 72' : '0 0 100 120';
  return (
    <svg width={size} height={head ? (size * 72) / 84 : (size * 120) / 100} viewBox={viewBox} aria-hidden="true" className="mascot">
      <g fill="none" stroke="var(--color-ink)" strokeWidth="2.2" strokeLinecap="round" strokeLinejoin="round">
        <path d="M22 30 L28 10 L40 22 Q50 18 60 22 L72 10 L78 30 Q86 48 76 62 Q64 74 50 74 Q36 74 24 62 Q14 48 22 30 Z" fill="var(--color-paper)" />
        <circle cx="38" cy="40" r="9" fill="var(--color-background)" />
        <circle cx="62" cy="40" r="9" fill="var(--color-background)" />
        <circle cx="39" cy="41" r="3.2" fill="var(--color-ink)" stroke="none" />
        <circle cx="61" cy="41" r="3.2" fill="var(--color-ink)" stroke="none" />
        <path d="M46 52 L50 58 L54 52 Z" fill="var(--color-logo-primary)" />
        {!head && (
          <>
            <path d="M28 70 Q24 96 36 108 L64 108 Q76 96 72 70" fill="var(--color-paper)" />
            <path d="M40 84 Q50 90 60 84 M42 94 Q50 99 58 94" />
            <path d="M70 78 L92 50" stroke="var(--color-logo-primary)" />
            <path d="M36 108 L32 114 M44 108 L44 115 M56 108 L56 115 M64 108 L68 114" />
          </>
        )}
      </g>
    </svg>
  );
}
