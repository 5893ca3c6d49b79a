import { CalendarCheck, Clock, Feather, Smile } from 'lucide-react';

// A wax seal once reached; a dashed ring with a progress arc until then.
export function MilestoneBadge({ id, tier, reached, fraction, size }: { id: string; tier: number; reached: boolean; fraction: number; size: number }) {
  const Icon = id === 'words_625k' || id === 'words_tivok' ? Smile : id.startsWith('streak') ? CalendarCheck : id.startsWith('saved') ? Clock : Feather;
  const c = 50;
  if (!reached) {
    const share = Math.min(1, Math.max(0.012, fraction));
    const r = 44;
    const length = 2 * Math.PI * r;
    return (
      <svg width={size} height={size} viewBox="0 0 100 100" role="img" aria-hidden="true" data-reached="false">
        <circle cx={c} cy={c} r={38} fill="none" stroke="var(--color-mid-gray)" strokeDasharray="4 4" strokeWidth={2} opacity={0.7} />
        <circle cx={c} cy={c} r={r} fill="none" stroke="var(--color-logo-primary)" strokeWidth={3} strokeDasharray={`${share * length} ${length}`} transform="rotate(-90 50 50)" strokeLinecap="round" />
        <foreignObject x={32} y={32} width={36} height={36} opacity={0.7}>
          <Icon size={36} color="var(--color-mid-gray)" />
        </foreignObject>
      </svg>
    );
  }
  const fill = tier >= 4 ? 'var(--color-coral)' : 'var(--color-logo-primary)';
  const dots = 10 + 4 * tier;
  return (
    <svg width={size} height={size} viewBox="0 0 100 100" role="img" aria-hidden="true" data-reached="true" style={{ transform: 'rotate(-4deg)' }}>
      {Array.from({ length: dots }, (_, i) => {
        const a = (2 * Math.PI * i) / dots;
        return <circle key={i} cx={c + 44 * Math.cos(a)} cy={c + 44 * Math.sin(a)} r={4} fill={fill} />;
      })}
      <circle cx={c} cy={c} r={42} fill={fill} />
      <circle cx={c} cy={c} r={34} fill="none" stroke="var(--color-on-accent)" strokeOpacity={0.3} />
      {tier >= 2 && <circle cx={c} cy={c} r={30} fill="none" stroke="var(--color-on-accent)" strokeOpacity={0.3} />}
      {tier >= 3 && <circle cx={c} cy={c} r={48} fill="none" stroke={fill} strokeOpacity={0.6} />}
      {Array.from({ length: tier }, (_, i) => (
        <circle key={i} cx={c - (tier - 1) * 4 + i * 8} cy={82} r={2} fill="var(--color-on-accent)" opacity={0.8} />
      ))}
      <foreignObject x={32} y={30} width={36} height={36}>
        <Icon size={36} color="var(--color-on-accent)" />
      </foreignObject>
    </svg>
  );
}
