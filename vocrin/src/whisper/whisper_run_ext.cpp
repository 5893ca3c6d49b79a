// The whisper family's run extension record and its defaults.
#include <cstring>

#include "vocrin.h"

extern "C" void vocrin_whisper_run_ext_init(vocrin_whisper_run_ext* p) {
  if (p == nullptr) return;
  // Whatever isn't set below stays zero or null: no prompt, no conditioning on earlier tokens and
  // a starting temperature of 0.
  std::memset(p, 0, sizeof *p);
  p->struct_size = sizeof *p;
  p->tag = VOCRIN_EXT_WHISPER_RUN;
  p->max_prompt_tokens = 223;
  // With the zero starting temperature, this makes temperature_schedule yield six entries.
  p->temperature_increment = 0.2f;
  p->compression_ratio_threshold = 2.4f;
  p->logprob_threshold = -1.0f;
  p->no_speech_threshold = 0.6f;
  p->max_initial_timestamp = 1.0f;
}

extern "C" void vocrin_whisper_chunk_trace_init(vocrin_whisper_chunk_trace* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof *p);
  p->struct_size = sizeof *p;
}
