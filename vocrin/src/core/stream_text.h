#pragma once
// The committed/tentative split of a live stream's text. The family keeps its running hypothesis
// in the session's `text`; the committed part only ever grows by appending, the tentative part is
// the rest.
#include <cstddef>
#include <string>

#include "core/model_session_base.h"

namespace vocrin {

struct StreamTextChange {
  bool committed_changed = false;
  bool tentative_changed = false;
};

// Moves the start of position `p` of `s` back over UTF-8 continuation bytes.
size_t back_to_char_start(const std::string& s, size_t p);

// Recomputes the session's committed and tentative texts after a feed (final false) or a
// finalize (final true).
StreamTextChange update_stream_text(vocrin_session* session, bool final);

// Raises the revision once for a changing call and fills `update` (may be null): changed,
// revision and, inside its struct_size, the two change flags. The audio fields are the family's.
void fill_stream_update(vocrin_session* session, vocrin_stream_update* update, int32_t prev_revision,
                        const std::string& prev_text, bool prev_valid, StreamTextChange change);

}  // namespace vocrin
