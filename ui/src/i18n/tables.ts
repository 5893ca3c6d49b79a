// Every translation table at once, for the checks that compare them; the pages load one at a time.
const modules = import.meta.glob<{ default: Record<string, unknown> }>('./locales/*/translation.json', { eager: true });

export const TABLES: Record<string, Record<string, unknown>> = Object.fromEntries(
  Object.entries(modules).map(([path, mod]) => [path.split('/')[2], mod.default]),
);
