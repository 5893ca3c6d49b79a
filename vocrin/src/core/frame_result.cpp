/*
 * Replaces the session's text, timestamp kind and tokens with those of one finished decode.
 */
#include "core/frame_result.h"

#include <string>
#include <utility>

namespace vocrin {

void set_frame_result(vocrin_session* s, const Tokenizer& tok, const std::vector<int32_t>& ids,
                      const std::vector<int32_t>& frames, bool timed, int64_t frame_ms) {
  std::string text = tok.decode(ids.data(), ids.size());
  s->raw_text = text;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  s->text = text;
  s->valid = true;
  s->timestamp_kind = timed ? VOCRIN_TIMESTAMPS_TOKEN : VOCRIN_TIMESTAMPS_NONE;
  const int64_t step = timed ? frame_ms : 0;
  // Tokens of an earlier result would otherwise stay ahead of the new ones.
  s->tokens.clear();
  for (size_t i = 0; i < ids.size(); ++i) {
    ResultToken t;
    t.id = ids[i];
    t.text = tok.token_text(ids[i]);
    // At frame_ms 80, frame 5 gives 400 to 480 ms; frames[i] is read even when untimed, so it
    // needs an entry per id.
    t.start_ms = step * frames[i];
    t.end_ms = t.start_ms + step;
    t.aux = -1;
    t.aux2 = -1;
    s->tokens.push_back(std::move(t));
  }
}

}  // namespace vocrin
