import { describe, expect, it } from 'vitest';
import { apiView, canCreatePrompt, canDeletePrompt, canUpdatePrompt, listsModelsOnChoice, searchModels } from './cloudAiRules';

const providers = [
  { id: 'openai', label: 'OpenAI', base_url: 'https://api.openai.com/v1' },
  { id: 'custom', label: 'Custom', base_url: '' },
];

describe('API section values', () => {
  it('falls back to openai with no provider at all', () => {
    const v = apiView({}, {});
    expect([v.selectedId, v.provider, v.baseUrl, v.apiKey, v.model, v.modelOptions]).toEqual(['openai', null, '', '', '', []]);
  });

  it('takes the first provider when none is chosen and reads its key and model', () => {
    const v = apiView({ post_process_providers: providers, post_process_api_keys: { openai: 'sk-1' }, post_process_models: { openai: 'gpt' } }, {});
    expect([v.selectedId, v.baseUrl, v.apiKey, v.model]).toEqual(['openai', 'https://api.openai.com/v1', 'sk-1', 'gpt']);
  });

  it('lists fetched names then the current model, trimmed, without blanks or repeats', () => {
    const v = apiView({ post_process_providers: providers, post_process_provider_id: 'custom', post_process_models: { custom: ' mine ' } },
      { custom: ['a', ' b ', '', 'a', 'mine'] });
    expect(v.modelOptions).toEqual(['a', 'b', 'mine']);
  });

  it.each([
    ['custom', { post_process_providers: [{ ...providers[1], base_url: ' ' }] }, false],
    ['custom', { post_process_providers: [{ ...providers[1], base_url: 'http://localhost:1234/v1' }] }, true],
    ['openai', { post_process_api_keys: { openai: '  ' } }, false],
    ['openai', { post_process_api_keys: { openai: 'sk-x' } }, true],
    ['apple_intelligence', { post_process_api_keys: { apple_intelligence: 'k' } }, false],
  ])('choosing %s with %j lists models: %s', (id, s, lists) => expect(listsModelsOnChoice(id, s)).toBe(lists));
});

describe('model search', () => {
  const options = ['gpt-4o', 'Llama-3', 'Mistral Large', 'Café model'];
  it('filters anywhere, ignoring case and accents', () => {
    expect(searchModels(options, ' LAR ', '').options).toEqual(['Mistral Large']);
    expect(searchModels(options, 'cafe', '').options).toEqual(['Café model']);
  });
  it('offers the typed name only when it is neither an option nor the chosen model', () => {
    expect(searchModels(options, ' my-model ', '').create).toBe('my-model');
    expect(searchModels(options, 'GPT-4O', '').create).toBeNull();
    expect(searchModels(options, 'chosen', 'Chosen').create).toBeNull();
    expect(searchModels(options, '', '')).toEqual({ options, create: null });
  });
});

describe('prompt editor rules', () => {
  const stored = { id: 'p1', name: 'Tidy', prompt: 'Fix: ${output}' };
  it.each([
    ['Tidy', 'Fix: ${output}', false], ['Tidy', 'Fix: ${output}   ', false], [' Tidy ', 'Fix: ${output}', false],
    ['Neat', 'Fix: ${output}', true], ['Tidy', 'Fix well: ${output}', true], ['  ', 'x', false], ['Tidy', ' ', false],
  ])('name %j and text %j can update: %s', (name, text, ok) => expect(canUpdatePrompt(name, text, stored)).toBe(ok));

  it('creates only with both drafts and deletes only with more than one prompt', () => {
    expect([canCreatePrompt('  ', 'x'), canCreatePrompt('a', 'b')]).toEqual([false, true]);
    expect([canDeletePrompt(stored, 1), canDeletePrompt(stored, 2), canDeletePrompt(null, 3)]).toEqual([false, true, false]);
  });
});
