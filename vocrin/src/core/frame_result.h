#pragma once
// The result of a greedy decode whose every token is emitted at an encoder frame (CTC and
// frame-synchronous transducers).
#include <cstdint>
#include <vector>

#include "core/model_session_base.h"
#include "core/tokenizer.h"

namespace vocrin {

// The decoded text of `ids` (raw_text as decoded, text without its leading space), marked valid,
// and one token per id from frame frames[i] for one frame of `frame_ms`: token timestamps when
// `timed`, else none and tokens without times.
void set_frame_result(vocrin_session* s, const Tokenizer& tok, const std::vector<int32_t>& ids,
                      const std::vector<int32_t>& frames, bool timed, int64_t frame_ms);

}  // namespace vocrin
