/*
 * Splits a running hypothesis into settled text and a tail that may still change. After a feed,
 * update_stream_text gets from proposed_stable_length how many bytes of s->text look stable,
 * appends them to s->committed and puts the rest in s->tentative; a finalize commits the
 * remainder. The estimate comes from the family's own final counts or from agreement among the
 * hypotheses kept in s->history. Lengths are byte offsets, cut back to UTF-8 character starts.
 * fill_stream_update runs afterwards, on the change flags this returns.
 */
#include "core/stream_text.h"

#include <algorithm>
#include <cstring>

namespace vocrin {
namespace {

constexpr size_t kMaxHistory = 32;

// Counts bytes, so the result can fall inside a multi-byte character; callers pull it back before
// cutting there.
size_t common_prefix(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Families that declare their own final part.
bool reports_final_part(const vocrin_session* s) {
  const char* arch = (s->model != nullptr && s->model->ops != nullptr) ? s->model->ops->name : nullptr;
  return arch != nullptr && (std::strcmp(arch, "parakeet") == 0 || std::strcmp(arch, "moonshine_streaming") == 0);
}

size_t common_prefix_rule(const std::string& h, const std::string& p) {
  const size_t i = common_prefix(h, p);
  if (i >= h.size()) return h.size();
  // If h is "caf" + C3 A9 and p is "caf" + C3 A8, four bytes agree and the cut moves back to 3,
  // leaving no half character.
  return i > 0 ? back_to_char_start(h, i) : 0;
}

// Stable length from the family's final token count.
size_t token_rule(const vocrin_session* s, const std::string& h) {
  if (s->tokens.empty()) return 0;
  const size_t k = std::min<size_t>(static_cast<size_t>(s->final_tokens), s->tokens.size());
  std::string p;
  for (size_t i = 0; i < k; ++i) p += s->tokens[i].text;
  if (starts_with(h, p)) return p.size();
  // Joined token texts may carry a leading space that the hypothesis lacks: tokens " he" and "llo"
  // against "hello wor" match only once the space is dropped, giving 5.
  if (!p.empty() && p[0] == ' ' && (h.empty() || h[0] != ' ')) {
    p.erase(0, 1);
    if (starts_with(h, p)) return p.size();
  }
  return common_prefix_rule(h, p);
}

// Stable length from agreement of the last n hypotheses.
size_t agreement_rule(vocrin_session* s, const std::string& h) {
  const size_t n = s->agreement_depth == 0 ? 3 : static_cast<size_t>(s->agreement_depth);
  if (n == 1) return h.size();
  s->history.push_back(h);
  while (s->history.size() > std::min(n, kMaxHistory)) s->history.pop_front();
  if (s->history.size() < n) return 0;
  const std::string& f = s->history.front();
  size_t d = f.size();
  // For "the cat sat", "the cat" and "the car" the shared lengths with the oldest are 11, 7 and 6,
  // so 6 bytes are stable.
  for (const std::string& q : s->history) {
    size_t i = common_prefix(f, q);
    if (i == f.size()) {
      d = std::min(d, f.size());
    } else if (i > 0) {
      d = std::min(d, back_to_char_start(f, i));
    } else {
      d = 0;
    }
  }
  d = std::min(d, h.size());
  if (d > 0 && d < h.size()) d = back_to_char_start(h, d);
  return d;
}

size_t proposed_stable_length(vocrin_session* s, const std::string& h) {
  if (s->commit_mode == VOCRIN_COMMIT_ON_FINALIZE) return 0;
  if (reports_final_part(s)) {
    if (s->final_tokens >= 1) return token_rule(s, h);
    // Word and segment counts have no text offsets here, so they settle the whole hypothesis or
    // nothing.
    const bool words_final = s->final_words > 0 && static_cast<size_t>(s->final_words) >= s->words.size();
    const bool segments_final =
        s->final_segments > 0 && static_cast<size_t>(s->final_segments) >= s->segments.size();
    return (words_final || segments_final) ? h.size() : 0;
  }
  // This call records h in the history, so it must run once per update; a second call would count
  // as another agreeing hypothesis.
  return agreement_rule(s, h);
}

void commit_while_streaming(vocrin_session* s) {
  const std::string& h = s->text;
  size_t d = proposed_stable_length(s, h);
  size_t from;
  if (s->committed_len < h.size()) {
    from = static_cast<size_t>(s->committed_len);
    if (from > 0) from = back_to_char_start(h, from);
  } else {
    // The hypothesis is no longer than what was committed: from equals its end, so nothing is
    // appended below.
    from = h.size();
    d = std::min(d, h.size());
  }
  size_t to = std::min(d, h.size());
  if (to > 0 && to < h.size()) to = back_to_char_start(h, to);
  // Only a committed text that is still exactly the head of the hypothesis grows.
  if (from < to && s->committed.size() == from && h.compare(0, from, s->committed) == 0) {
    s->committed.append(h, from, to - from);
    s->committed_len = to;
  }
  // The tail starts at the committed length even if the head was rewritten: with "the cat"
  // committed, "the car is" leaves " is".
  const size_t t = back_to_char_start(h, std::min<size_t>(static_cast<size_t>(s->committed_len), h.size()));
  s->tentative.assign(h, t, std::string::npos);
}

void commit_final(vocrin_session* s) {
  const std::string& h = s->text;
  if (s->commit_mode != VOCRIN_COMMIT_ON_FINALIZE && !s->committed.empty()) {
    // A final hypothesis that contradicts the committed text leaves it as it was.
    if (starts_with(h, s->committed)) s->committed.append(h, s->committed.size(), std::string::npos);
  } else {
    s->committed = h;
  }
  s->committed_len = h.size();
  s->tentative.clear();
}

}  // namespace

size_t back_to_char_start(const std::string& s, size_t p) {
  while (p > 0 && p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

StreamTextChange update_stream_text(vocrin_session* s, bool final) {
  const std::string old_committed = s->committed;
  const std::string old_tentative = s->tentative;
  if (!s->valid) {
    s->tentative.clear();
  } else if (final) {
    commit_final(s);
  } else {
    commit_while_streaming(s);
  }
  return {s->committed != old_committed, s->tentative != old_tentative};
}

void fill_stream_update(vocrin_session* s, vocrin_stream_update* update, int32_t prev_revision,
                        const std::string& prev_text, bool prev_valid, StreamTextChange change) {
  const bool changed = s->valid != prev_valid || s->text != prev_text || change.committed_changed ||
                       change.tentative_changed || (update != nullptr && update->changed != 0);
  // A family that already raised the revision during this call is not counted twice.
  if (changed && s->stream_revision == prev_revision) ++s->stream_revision;
  if (update == nullptr) return;
  update->changed = (changed || s->stream_revision != prev_revision) ? 1 : 0;
  update->revision = s->stream_revision;
  // A caller with a shorter struct states so in struct_size, and flags beyond that size are left
  // unwritten.
  if (update->struct_size >= offsetof(vocrin_stream_update, committed_changed) + 1)
    update->committed_changed = change.committed_changed ? 1 : 0;
  if (update->struct_size >= offsetof(vocrin_stream_update, tentative_changed) + 1)
    update->tentative_changed = change.tentative_changed ? 1 : 0;
}

}  // namespace vocrin
