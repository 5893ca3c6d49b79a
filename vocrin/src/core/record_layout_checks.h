/*
 * Stops the build when the size of a public record, the offset of a listed field or the value of
 * an extension tag differs from the numbers given here; it produces no run-time code. The numbers
 * matter because copy_out and copy_in move a plain run of bytes whose length is the caller's
 * struct_size, so caller and library must agree on where each field lies. The minimum sizes tested
 * by the entry points, such as 31 for capabilities or 68 for run parameters, follow from these
 * offsets and have to change together with them.
 */
#pragma once
// The binary layout of the public records, checked at compile time.
#include <cstddef>

#include "vocrin.h"

// The type and field names are joined into the message, so a failed check reads for example
// "vocrin_word.text".
#define VOCRIN_CHECK_FIELD(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

// The offsets below count 8 bytes for each pointer; with 4-byte pointers the fields behind them
// would move.
static_assert(sizeof(void*) == 8, "vocrin needs a 64-bit target");

static_assert(sizeof(vocrin_model_load_params) == 24);
VOCRIN_CHECK_FIELD(vocrin_model_load_params, backend, 8);
VOCRIN_CHECK_FIELD(vocrin_model_load_params, device, 16);

// session_init_checked asks for 16 bytes, which covers n_threads and kv_type, and takes n_ctx as
// present only from 20 bytes on.
static_assert(sizeof(vocrin_session_params) == 24);
VOCRIN_CHECK_FIELD(vocrin_session_params, n_threads, 8);
VOCRIN_CHECK_FIELD(vocrin_session_params, kv_type, 12);
VOCRIN_CHECK_FIELD(vocrin_session_params, n_ctx, 16);

// family_option ends at 64 + 4 = 68, the minimum that run and stream begin accept; the pointers'
// 8-byte alignment rounds the size up to 72.
static_assert(sizeof(vocrin_run_params) == 72);
VOCRIN_CHECK_FIELD(vocrin_run_params, task, 8);
VOCRIN_CHECK_FIELD(vocrin_run_params, timestamps, 12);
VOCRIN_CHECK_FIELD(vocrin_run_params, pnc, 16);
VOCRIN_CHECK_FIELD(vocrin_run_params, itn, 20);
VOCRIN_CHECK_FIELD(vocrin_run_params, diarize, 24);
// Fills bytes 28 to 31, so that the language pointer starts at a multiple of 8.
VOCRIN_CHECK_FIELD(vocrin_run_params, reserved0, 28);
VOCRIN_CHECK_FIELD(vocrin_run_params, language, 32);
VOCRIN_CHECK_FIELD(vocrin_run_params, target_language, 40);
VOCRIN_CHECK_FIELD(vocrin_run_params, flags, 48);
VOCRIN_CHECK_FIELD(vocrin_run_params, extension, 56);
VOCRIN_CHECK_FIELD(vocrin_run_params, family_option, 64);

// The minimum of 16 ends after extension. commit_mode counts as present from 20 bytes and
// agreement_depth from 24.
static_assert(sizeof(vocrin_stream_params) == 24);
VOCRIN_CHECK_FIELD(vocrin_stream_params, extension, 8);
VOCRIN_CHECK_FIELD(vocrin_stream_params, commit_mode, 16);
VOCRIN_CHECK_FIELD(vocrin_stream_params, agreement_depth, 20);

static_assert(sizeof(vocrin_capabilities) == 56);
VOCRIN_CHECK_FIELD(vocrin_capabilities, sample_rate, 8);
VOCRIN_CHECK_FIELD(vocrin_capabilities, n_languages, 12);
VOCRIN_CHECK_FIELD(vocrin_capabilities, languages, 16);
VOCRIN_CHECK_FIELD(vocrin_capabilities, timestamps, 24);
// Three single-byte flags at 28, 29 and 30; byte 31 is padding before max_audio_ms, which is why
// the getter's minimum is the odd number 31.
VOCRIN_CHECK_FIELD(vocrin_capabilities, lang_detect, 28);
VOCRIN_CHECK_FIELD(vocrin_capabilities, translate, 29);
VOCRIN_CHECK_FIELD(vocrin_capabilities, streaming, 30);
VOCRIN_CHECK_FIELD(vocrin_capabilities, max_audio_ms, 32);
VOCRIN_CHECK_FIELD(vocrin_capabilities, n_target_languages, 40);
VOCRIN_CHECK_FIELD(vocrin_capabilities, target_languages, 48);

// Checking the first and last value is enough to pin the span: 8 to 20 leaves exactly two 4-byte
// places, for t1_ms and t2_ms.
static_assert(sizeof(vocrin_timings) == 24);
VOCRIN_CHECK_FIELD(vocrin_timings, load_ms, 8);
VOCRIN_CHECK_FIELD(vocrin_timings, t3_ms, 20);

static_assert(sizeof(vocrin_stream_update) == 48);
VOCRIN_CHECK_FIELD(vocrin_stream_update, changed, 8);
VOCRIN_CHECK_FIELD(vocrin_stream_update, is_final, 9);
VOCRIN_CHECK_FIELD(vocrin_stream_update, revision, 12);
VOCRIN_CHECK_FIELD(vocrin_stream_update, audio_received_ms, 16);
VOCRIN_CHECK_FIELD(vocrin_stream_update, audio_committed_ms, 24);
VOCRIN_CHECK_FIELD(vocrin_stream_update, audio_pending_ms, 32);
// UpdateRecord::open uses this offset, 40, as its minimum size, so a caller's record may end
// before the last two flags.
VOCRIN_CHECK_FIELD(vocrin_stream_update, committed_changed, 40);
VOCRIN_CHECK_FIELD(vocrin_stream_update, tentative_changed, 41);

// Three pairs of pointer and length, then stable_len, which ends at 56 + 8 = 64 without padding.
// The getter accepts nothing shorter.
static_assert(sizeof(vocrin_stream_text) == 64);
VOCRIN_CHECK_FIELD(vocrin_stream_text, text, 8);
VOCRIN_CHECK_FIELD(vocrin_stream_text, text_len, 16);
VOCRIN_CHECK_FIELD(vocrin_stream_text, committed, 24);
VOCRIN_CHECK_FIELD(vocrin_stream_text, committed_len, 32);
VOCRIN_CHECK_FIELD(vocrin_stream_text, tentative, 40);
VOCRIN_CHECK_FIELD(vocrin_stream_text, tentative_len, 48);
VOCRIN_CHECK_FIELD(vocrin_stream_text, stable_len, 56);

static_assert(sizeof(vocrin_segment) == 56);
VOCRIN_CHECK_FIELD(vocrin_segment, start_ms, 8);
VOCRIN_CHECK_FIELD(vocrin_segment, end_ms, 16);
VOCRIN_CHECK_FIELD(vocrin_segment, first_word, 24);
VOCRIN_CHECK_FIELD(vocrin_segment, n_words, 28);
VOCRIN_CHECK_FIELD(vocrin_segment, first_token, 32);
VOCRIN_CHECK_FIELD(vocrin_segment, n_tokens, 36);
VOCRIN_CHECK_FIELD(vocrin_segment, text, 40);
// aux lies behind the text pointer, so a 48-byte record holds everything but this field.
VOCRIN_CHECK_FIELD(vocrin_segment, aux, 48);

static_assert(sizeof(vocrin_word) == 48);
VOCRIN_CHECK_FIELD(vocrin_word, start_ms, 8);
VOCRIN_CHECK_FIELD(vocrin_word, end_ms, 16);
VOCRIN_CHECK_FIELD(vocrin_word, aux, 24);
VOCRIN_CHECK_FIELD(vocrin_word, first_token, 28);
VOCRIN_CHECK_FIELD(vocrin_word, n_tokens, 32);
// Fills the 4 bytes between n_tokens and the 8-byte aligned text pointer.
VOCRIN_CHECK_FIELD(vocrin_word, reserved0, 36);
VOCRIN_CHECK_FIELD(vocrin_word, text, 40);

static_assert(sizeof(vocrin_token) == 48);
VOCRIN_CHECK_FIELD(vocrin_token, id, 8);
VOCRIN_CHECK_FIELD(vocrin_token, aux, 12);
VOCRIN_CHECK_FIELD(vocrin_token, start_ms, 16);
VOCRIN_CHECK_FIELD(vocrin_token, end_ms, 24);
VOCRIN_CHECK_FIELD(vocrin_token, aux2, 32);
VOCRIN_CHECK_FIELD(vocrin_token, word_index, 36);
VOCRIN_CHECK_FIELD(vocrin_token, text, 40);

// The last field ends at 28 + 4 = 32, the same number vocrin_get_speaker_segment demands.
static_assert(sizeof(vocrin_speaker_segment) == 32);
VOCRIN_CHECK_FIELD(vocrin_speaker_segment, start_ms, 8);
VOCRIN_CHECK_FIELD(vocrin_speaker_segment, end_ms, 16);
VOCRIN_CHECK_FIELD(vocrin_speaker_segment, speaker, 24);
VOCRIN_CHECK_FIELD(vocrin_speaker_segment, aux, 28);

// Callers may stop at 32, after the three string pointers; type at 56 is followed by 4 bytes of
// padding.
static_assert(sizeof(vocrin_device_info) == 64);
VOCRIN_CHECK_FIELD(vocrin_device_info, name, 8);
VOCRIN_CHECK_FIELD(vocrin_device_info, description, 16);
VOCRIN_CHECK_FIELD(vocrin_device_info, backend, 24);
VOCRIN_CHECK_FIELD(vocrin_device_info, device_id, 32);
VOCRIN_CHECK_FIELD(vocrin_device_info, memory_total, 40);
VOCRIN_CHECK_FIELD(vocrin_device_info, memory_free, 48);
VOCRIN_CHECK_FIELD(vocrin_device_info, type, 56);

// Each extension record below keeps its own fields from offset 16 on, behind this header, so size
// and tag can be read before the concrete type is known.
static_assert(sizeof(vocrin_ext_header) == 16);
VOCRIN_CHECK_FIELD(vocrin_ext_header, tag, 8);

// The last field ends at 76 + 4 = 80, so this record has no padding at its end.
static_assert(sizeof(vocrin_whisper_run_ext) == 80);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, initial_prompt, 16);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, prompt_tokens, 24);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, n_prompt_tokens, 32);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, prompt_condition, 40);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, condition_on_prev_tokens, 44);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, max_prompt_tokens, 48);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, temperature, 52);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, temperature_increment, 56);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, compression_ratio_threshold, 60);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, logprob_threshold, 64);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, no_speech_threshold, 68);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, seed, 72);
VOCRIN_CHECK_FIELD(vocrin_whisper_run_ext, max_initial_timestamp, 76);

static_assert(sizeof(vocrin_sortformer_stream_ext) == 24);
VOCRIN_CHECK_FIELD(vocrin_sortformer_stream_ext, value, 16);

static_assert(sizeof(vocrin_moonshine_streaming_stream_ext) == 24);
VOCRIN_CHECK_FIELD(vocrin_moonshine_streaming_stream_ext, decode_interval_ms, 16);
static_assert(sizeof(vocrin_parakeet_stream_ext) == 24);
VOCRIN_CHECK_FIELD(vocrin_parakeet_stream_ext, att_context_right, 16);
// Three 4-byte values end at 28, and alignment to 8 makes the size 32.
static_assert(sizeof(vocrin_parakeet_buffered_ext) == 32);
VOCRIN_CHECK_FIELD(vocrin_parakeet_buffered_ext, left_ms, 16);
VOCRIN_CHECK_FIELD(vocrin_parakeet_buffered_ext, chunk_ms, 20);
VOCRIN_CHECK_FIELD(vocrin_parakeet_buffered_ext, right_ms, 24);
static_assert(sizeof(vocrin_voxtral_realtime_stream_ext) == 24);
VOCRIN_CHECK_FIELD(vocrin_voxtral_realtime_stream_ext, num_delay_tokens, 16);
VOCRIN_CHECK_FIELD(vocrin_voxtral_realtime_stream_ext, process_interval_ms, 20);

// The tag is what tells one extension record from another at run time, so each constant is tied
// here to its four letters. Two of them belong to the same family and differ only in their last
// two letters.
static_assert(VOCRIN_FOURCC('W', 'H', 'R', 'N') == VOCRIN_EXT_WHISPER_RUN);
static_assert(VOCRIN_FOURCC('S', 'F', 'S', 'T') == VOCRIN_EXT_SORTFORMER);
static_assert(VOCRIN_FOURCC('V', 'R', 'S', 'T') == VOCRIN_EXT_VOXTRAL_REALTIME);
static_assert(VOCRIN_FOURCC('M', 'S', 'S', 'T') == VOCRIN_EXT_MOONSHINE_STREAMING);
static_assert(VOCRIN_FOURCC('P', 'K', 'S', 'T') == VOCRIN_EXT_PARAKEET_STREAM);
static_assert(VOCRIN_FOURCC('P', 'K', 'B', 'S') == VOCRIN_EXT_PARAKEET_BUFFERED);

#undef VOCRIN_CHECK_FIELD
