import { describe, expect, it } from 'vitest';
import { addSnippet, appStyleOptions, appsToList, modelSizeText, removeSnippet } from './formattingRules';
import { concernsModel, downloadPercent } from './FormatterModelCard';

describe('formatting rules', () => {
  it.each([[1312164768, '1.3 GB'], [541903776, '542 MB'], [999_999_999, '1000 MB'], [1e9, '1.0 GB']])('%s bytes is %s', (b, text) => {
    expect(modelSizeText(b)).toBe(text);
  });

  it.each([['de', 2_600_000_000, '2,6 GB'], ['de', 541903776, '542 MB'], ['ar-u-nu-latn', 2_600_000_000, '2.6 GB'], ['fr', 1312164768, '1,3 GB']])(
    'in %s, %s bytes is %s',
    (locale, b, text) => {
      expect(modelSizeText(b, locale).replace(/\u00a0|\u202f/g, ' ')).toBe(text);
    },
  );

  it('offers eight per-app choices in order', () => {
    expect(appStyleOptions().map((o) => o.value)).toEqual([
      'default', 'verbatim:none', 'light:none', 'clean:none', 'polished:none', 'polished:casual', 'polished:professional', 'polished:formal',
    ]);
  });

  it('lists top apps first, then styled apps that are not among them, by identifier', () => {
    expect(appsToList([{ id: 'com.a', name: 'A' }], { 'com.b': {}, 'com.a': {} })).toEqual([{ id: 'com.a', name: 'A' }, { id: 'com.b', name: 'com.b' }]);
    expect(appsToList([], undefined)).toEqual([]);
  });

  it('adds a trimmed trigger with the text as typed, refuses duplicates in any case and blanks', () => {
    const list = [{ trigger: 'My Email', text: 'a@b.c' }];
    expect(addSnippet(list, '  my email ', 'x')).toEqual({ kind: 'duplicate', trigger: 'my email' });
    expect(addSnippet(list, '   ', 'x')).toEqual({ kind: 'ignored' });
    expect(addSnippet(list, 'home', ' \n ')).toEqual({ kind: 'ignored' });
    expect(addSnippet(list, ' home ', '  12 Road\n')).toEqual({ kind: 'added', list: [...list, { trigger: 'home', text: '  12 Road\n' }] });
    expect(removeSnippet([...list, { trigger: 'my email', text: 'y' }], 'My Email')).toEqual([{ trigger: 'my email', text: 'y' }]);
  });

  it('download percentage is floored and 0 without a total', () => {
    expect([downloadPercent({ downloaded: 999, total: 1000 }), downloadPercent({ downloaded: 5, total: 0 }), downloadPercent(null)]).toEqual([99, 0, 0]);
  });
});

describe('which download a card follows', () => {
  it.each<[string | undefined, string | null, boolean]>([
    ['Tivok-Format-0.8B.gguf', 'Tivok-Format-0.8B.gguf', true],
    // The edit model's download does not move the formatting card, nor the other way round.
    ['Qwen3.5-2B-Q4_K_M.gguf', 'Tivok-Format-0.8B.gguf', false],
    ['Tivok-Format-0.8B.gguf', 'Qwen3.5-2B-Q4_K_M.gguf', false],
    [undefined, 'Tivok-Format-0.8B.gguf', true],
    ['Tivok-Format-0.8B.gguf', null, true],
  ])('a payload for %s on the card of %s: %s', (payload, card, taken) => {
    expect(concernsModel({ filename: payload }, card)).toBe(taken);
  });
});
