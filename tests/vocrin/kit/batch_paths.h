#pragma once
// The two batch paths of a speech-LLM family's session, against each clip's own run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vocrin.h"

namespace vocrin_kit {

// (a, a null buffer, b, c) at 16 kHz, batched with the decoder flash on (decoded together in the
// batched cache) and off (one by one, no batched cache): the null buffer is refused by its index,
// the clips get the texts of their own runs with the same decoder (alone[flash]), and b's segment
// ends at its length. `l` is a kit LoadedFile of a session with the speech-LLM batch fields.
template <typename Loaded>
void expect_batch_paths(const Loaded& l, const std::vector<float>& a, const std::vector<float>& b,
                        const std::vector<float>& c, const std::vector<std::string> (&alone)[2]) {
  auto* s = l.s();
  struct Case {
    const char* what;
    bool flash;
    bool together;
  };
  for (const Case& k : {Case{"together", true, true}, Case{"one by one", false, false}}) {
    SCOPED_TRACE(k.what);
    s->kv_batched.release();
    s->batched_n = s->batched_cap = 0;
    s->decoder_use_flash = k.flash;
    ASSERT_EQ(l.batch({a.data(), nullptr, b.data(), c.data()}, {int32_t(a.size()), 0, int32_t(b.size()), int32_t(c.size())}),
              VOCRIN_STATUS_OK);
    const auto& results = l.session->batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(s->kv_batched.buffer != nullptr, k.together);
    EXPECT_EQ(results[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[0].text, alone[k.flash][0]);
    EXPECT_EQ(results[2].text, alone[k.flash][1]);
    EXPECT_EQ(results[3].text, alone[k.flash][2]);
    EXPECT_EQ(results[2].segments.at(0).end_ms, int64_t(b.size()) * 1000 / 16000);
  }
}

}  // namespace vocrin_kit
