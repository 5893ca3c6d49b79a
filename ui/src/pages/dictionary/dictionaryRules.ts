// What the Dictionary page works out: cleaning, limits and duplicates, the search, and the
// CSV file (an exact writer and a tolerant reader).

export interface Replacement {
  from: string;
  to: string;
}

export interface LearnSuggestion {
  heard: string;
  wanted: string;
}

export const WORD_MAX = 50;
export const FROM_MAX = 60;
export const TO_MAX = 120;
export const SEARCH_FROM = 8;

// Angle brackets and double quotes go, white space runs become one blank, ends are trimmed.
export const cleanPhrase = (text: string) => text.replace(/[<>"]/g, '').replace(/\s+/g, ' ').trim();

const lower = (s: string) => s.toLowerCase();

export function searchQuery(text: string) {
  return lower(text.trim());
}

export const wordMatches = (word: string, query: string) => !query || lower(word).includes(query);
export const replacementMatches = (r: Replacement, query: string) =>
  !query || lower(r.from).includes(query) || lower(r.to).includes(query);

export type AddOutcome<T> = { kind: 'none' } | { kind: 'duplicate'; word: string } | { kind: 'added'; list: T[] };

export function addWord(words: string[], typed: string): AddOutcome<string> {
  const word = cleanPhrase(typed);
  if (!word || word.length > WORD_MAX) return { kind: 'none' };
  if (words.some((w) => lower(w) === lower(word))) return { kind: 'duplicate', word };
  return { kind: 'added', list: [...words, word] };
}

export const removeWord = (words: string[], word: string) => words.filter((w) => w !== word);

export function addReplacement(list: Replacement[], typedFrom: string, typedTo: string): AddOutcome<Replacement> {
  const from = cleanPhrase(typedFrom);
  const to = typedTo.trim();
  if (!from || !to || from.length > FROM_MAX || to.length > TO_MAX) return { kind: 'none' };
  if (list.some((r) => lower(r.from) === lower(from))) return { kind: 'duplicate', word: from };
  return { kind: 'added', list: [...list, { from, to }] };
}

export const removeReplacement = (list: Replacement[], from: string) => list.filter((r) => r.from !== from);

// A field a spreadsheet would take for a formula gets a leading apostrophe; so does one that
// already starts with apostrophes before such a sign, so that the reader can undo exactly one.
const FORMULA = /^'*[=+\-@]/;

function csvField(field: string) {
  const guarded = FORMULA.test(field) ? `'${field}` : field;
  return /[",\n\r]/.test(guarded) ? `"${guarded.replace(/"/g, '""')}"` : guarded;
}

export function writeCsv(words: string[], replacements: Replacement[]): string {
  const lines = ['kind,from,to'];
  for (const w of words) lines.push(`word,${csvField(w)},`);
  for (const r of replacements) lines.push(`replace,${csvField(r.from)},${csvField(r.to)}`);
  return lines.map((l) => `${l}\n`).join('');
}

// Rows of fields, quotes honoured wherever they open, CR, LF and CRLF all ending a row.
export function splitCsv(input: string): string[][] {
  const text = input.startsWith('\uFEFF') ? input.slice(1) : input;
  const rows: string[][] = [];
  let row: string[] = [];
  let field = '';
  let quoted = false;
  const endRow = () => {
    row.push(field);
    rows.push(row);
    row = [];
    field = '';
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === ',') {
      row.push(field);
      field = '';
    } else if (c === '\n') endRow();
    else if (c === '\r') {
      endRow();
      if (text[i + 1] === '\n') i++;
    } else field += c;
  }
  if (field !== '' || row.length > 0) endRow();
  return rows.filter((r) => r.some((f) => f.trim() !== ''));
}

const unguard = (field: string) => (/^'+[=+\-@]/.test(field) ? field.slice(1) : field);

export function readCsv(input: string): { words: string[]; replacements: Replacement[] } {
  const words: string[] = [];
  const replacements: Replacement[] = [];
  for (const raw of splitCsv(input)) {
    const row = raw.map(unguard);
    const kind = lower(row[0].trim());
    if (kind === 'kind' && lower((row[1] ?? '').trim()) === 'from') continue;
    if (kind === 'word' && row.length >= 2) words.push(row[1].trim());
    else if (kind === 'replace' && row.length >= 3) replacements.push({ from: row[1].trim(), to: row[2].trim() });
    else if (row.length === 1) words.push(row[0].trim());
    else if (row.length === 2 && kind !== 'word' && kind !== 'replace') replacements.push({ from: row[0].trim(), to: row[1].trim() });
  }
  return { words: words.filter(Boolean), replacements: replacements.filter((r) => r.from && r.to) };
}

// Merges an import into copies of the stored lists; `added` counts what passed.
export function mergeImport(
  stored: { words: string[]; replacements: Replacement[] },
  imported: { words: string[]; replacements: Replacement[] },
) {
  const words = [...stored.words];
  const replacements = [...stored.replacements];
  let added = 0;
  const seenWords = new Set(words.map(lower));
  for (const w of imported.words) {
    const word = cleanPhrase(w);
    if (!word || word.length > WORD_MAX || seenWords.has(lower(word))) continue;
    seenWords.add(lower(word));
    words.push(word);
    added++;
  }
  const seenFrom = new Set(replacements.map((r) => lower(r.from)));
  for (const r of imported.replacements) {
    const from = cleanPhrase(r.from);
    const to = r.to.trim();
    if (!from || !to || from.length > FROM_MAX || to.length > TO_MAX || seenFrom.has(lower(from))) continue;
    seenFrom.add(lower(from));
    replacements.push({ from, to });
    added++;
  }
  return {
    words,
    replacements,
    added,
    wordsGrew: words.length > stored.words.length,
    replacementsGrew: replacements.length > stored.replacements.length,
  };
}
