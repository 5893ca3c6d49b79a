import { describe, expect, it } from 'vitest';
import {
  addReplacement, addWord, cleanPhrase, mergeImport, readCsv, removeReplacement, removeWord, replacementMatches,
  searchQuery, splitCsv, wordMatches, writeCsv,
} from './dictionaryRules';

describe('cleaning and adding', () => {
  it.each([
    ['  <Tivok>  "Derizur"  ', 'Tivok Derizur'],
    ['a\t\n b', 'a b'],
    ['<<>>""', ''],
    ["O'Brien", "O'Brien"],
  ])('cleans %j to %j', (typed, clean) => expect(cleanPhrase(typed)).toBe(clean));

  it('adds a cleaned word, refuses one that differs only in case, and ignores empty or long ones', () => {
    expect(addWord(['Tivok'], '  Derizur ')).toEqual({ kind: 'added', list: ['Tivok', 'Derizur'] });
    expect(addWord(['Tivok'], 'TIVOK')).toEqual({ kind: 'duplicate', word: 'TIVOK' });
    expect(addWord([], ' <> ')).toEqual({ kind: 'none' });
    expect(addWord([], 'x'.repeat(51))).toEqual({ kind: 'none' });
    expect(addWord([], `<${'x'.repeat(50)}>`)).toEqual({ kind: 'added', list: ['x'.repeat(50)] });
  });

  it('removes every entry exactly equal to the word, and no other', () => {
    expect(removeWord(['a', 'A', 'a', 'b'], 'a')).toEqual(['A', 'b']);
    expect(removeReplacement([{ from: 'x', to: '1' }, { from: 'X', to: '2' }, { from: 'x', to: '3' }], 'x')).toEqual([{ from: 'X', to: '2' }]);
  });

  it('adds a replacement with its from cleaned and its to trimmed; duplicates by from in any case', () => {
    expect(addReplacement([], ' my  "address" ', '  1 Main St, "Town"  ')).toEqual({ kind: 'added', list: [{ from: 'my address', to: '1 Main St, "Town"' }] });
    expect(addReplacement([{ from: 'My Address', to: 'a' }], 'my address', 'b')).toEqual({ kind: 'duplicate', word: 'my address' });
    expect(addReplacement([], 'x', '   ')).toEqual({ kind: 'none' });
    expect(addReplacement([], 'x'.repeat(61), 'y')).toEqual({ kind: 'none' });
    expect(addReplacement([], 'x', 'y'.repeat(121))).toEqual({ kind: 'none' });
  });

  it('searches words and both sides of a replacement, trimmed and in lower case', () => {
    const q = searchQuery('  TiV ');
    expect(q).toBe('tiv');
    expect(wordMatches('Tivok', q)).toBe(true);
    expect(wordMatches('Derizur', q)).toBe(false);
    expect(replacementMatches({ from: 'say tivok', to: 'x' }, q)).toBe(true);
    expect(replacementMatches({ from: 'x', to: 'Tivok Derizur' }, q)).toBe(true);
    expect(replacementMatches({ from: 'x', to: 'y' }, q)).toBe(false);
    expect(wordMatches('anything', searchQuery('   '))).toBe(true);
  });
});

describe('CSV writer', () => {
  it('writes the header, words with an empty third field, replacements, and a final line feed', () => {
    expect(writeCsv(['Tivok'], [{ from: 'my address', to: '1 Main St' }])).toBe('kind,from,to\nword,Tivok,\nreplace,my address,1 Main St\n');
    expect(writeCsv([], [])).toBe('kind,from,to\n');
  });

  it.each([
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    ['plain text', 'plain text'],
    // Formula signs are guarded so that a spreadsheet shows them as text.
    ['=SUM(A1)', "'=SUM(A1)"],
    ['+1 555', "'+1 555"],
    ['-minus', "'-minus"],
    ['@home', "'@home"],
    ["'=already", "''=already"],
    ['=a,b', `"'=a,b"`],
    ["it's", "it's"],
  ])('writes the field %j as %j', (field, written) => {
    expect(writeCsv([], [{ from: 'k', to: field }])).toBe(`kind,from,to\nreplace,k,${written}\n`);
  });
});

describe('CSV reader', () => {
  it.each([
    ['quotes anywhere in a field', 'a"b,c"d,e\n', [['ab,cd', 'e']]],
    ['doubled quotes inside quotes', '"x ""y"" z"\n', [['x "y" z']]],
    ['line ends inside quotes', '"a\r\nb",c', [['a\r\nb', 'c']]],
    ['CR, LF and CRLF each end one row', 'a\rb\nc\r\nd', [['a'], ['b'], ['c'], ['d']]],
    ['a leading byte-order mark', '\uFEFFkind,from,to\n', [['kind', 'from', 'to']]],
    ['blank rows dropped', 'a\n\n , \n\r\nb\n', [['a'], ['b']]],
    ['a last row without a line end', 'a,b', [['a', 'b']]],
    ['a trailing comma keeps an empty field', 'word,x,\n', [['word', 'x', '']]],
  ])('splits %s', (_name, text, rows) => expect(splitCsv(text)).toEqual(rows));

  it('reads each kind of row by its first field', () => {
    const text = [
      'Kind , From ,to',
      'word, Tivok ',
      'WORD',
      'replace, my address , 1 Main St ',
      'replace,only two',
      'lone term',
      'heard,wanted',
      'a,b,c',
      'word,',
      'replace, ,x',
    ].join('\n');
    expect(readCsv(text)).toEqual({
      words: ['Tivok', 'WORD', 'lone term'],
      replacements: [{ from: 'my address', to: '1 Main St' }, { from: 'heard', to: 'wanted' }],
    });
  });

  it('reads a quoted to text with a comma and a doubled quote', () => {
    expect(readCsv('replace,addr,"1 Main St, ""Flat 2"""\n').replacements).toEqual([{ from: 'addr', to: '1 Main St, "Flat 2"' }]);
  });

  it('undoes exactly the guard the writer added', () => {
    const replacements = [{ from: 'eq', to: '=1+1' }, { from: 'q', to: "'=x" }, { from: 'at', to: '@me' }, { from: 'apos', to: "'plain" }];
    expect(readCsv(writeCsv(['-dash'], replacements))).toEqual({ words: ['-dash'], replacements });
  });
});

describe('import merge', () => {
  it('round-trips an exported dictionary into an empty one', () => {
    const words = ['Tivok', 'Derizur', 'O\'Brien', 'a, b'];
    const replacements = [{ from: 'my address', to: '1 Main St, "Flat 2"' }, { from: 'sig', to: '-- Tivok' }, { from: 'x', to: 'multi\nline' }];
    const merged = mergeImport({ words: [], replacements: [] }, readCsv(writeCsv(words, replacements)));
    expect(merged.words).toEqual(words);
    // A to text is only trimmed, so its inner line feed survives.
    expect(merged.replacements).toEqual(replacements);
    expect(merged.added).toBe(7);
  });

  it('skips what is present in any case, repeated within the import, dirty beyond the limits, or empty', () => {
    const merged = mergeImport(
      { words: ['Tivok'], replacements: [{ from: 'My Address', to: 'x' }] },
      {
        words: ['TIVOK', 'new', 'NEW', '<"">', 'x'.repeat(51), ' "quoted" '],
        replacements: [{ from: 'my address', to: 'y' }, { from: 'a', to: 'b' }, { from: 'A', to: 'c' }, { from: 'x'.repeat(61), to: 'y' }, { from: 'long', to: 'y'.repeat(121) }],
      },
    );
    expect(merged.words).toEqual(['Tivok', 'new', 'quoted']);
    expect(merged.replacements).toEqual([{ from: 'My Address', to: 'x' }, { from: 'a', to: 'b' }]);
    expect(merged).toMatchObject({ added: 3, wordsGrew: true, replacementsGrew: true });
  });

  it('adds nothing from a header-only file', () => {
    expect(mergeImport({ words: ['a'], replacements: [] }, readCsv('kind,from,to\n'))).toMatchObject({ added: 0, wordsGrew: false, replacementsGrew: false });
  });
});
