/*
 * vocrin: on-device speech recognition on the ggml tensor library.
 *
 * A flat C interface: opaque handles, caller-owned records that each begin with their own size
 * (`struct_size`, set by the record's initialiser), and a signed 32-bit status as the result of every
 * fallible call. The record layouts, sizes and minimum sizes below are part of the binary interface;
 * integers are little-endian and naturally aligned, booleans are bytes holding 0 or 1, texts are
 * NUL-terminated UTF-8. Requires a 64-bit target.
 *
 * Rules for every call that takes a record:
 *  - a record whose `struct_size` is below its minimum is refused with VOCRIN_STATUS_BAD_STRUCT_SIZE;
 *    a required record that is NULL gives VOCRIN_STATUS_INVALID_ARGUMENT; an optional NULL record
 *    means the initialiser's defaults;
 *  - a field is read only when it lies wholly inside the caller's `struct_size`;
 *  - output records are written with at most min(`struct_size`, full size) bytes and keep the
 *    caller's `struct_size`;
 *  - texts handed out stay valid until the owning object's result changes (next run, stream begin,
 *    feed, finalize or reset on the session) or the object is freed; they are never NULL unless a
 *    field says so.
 *
 * No call throws: exceptions inside the library become VOCRIN_STATUS_OUT_OF_MEMORY or
 * VOCRIN_STATUS_BACKEND_ERROR and a log line.
 */
#ifndef VOCRIN_H
#define VOCRIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOCRIN_VERSION_STRING "0.2.4"

/* ---- status codes ------------------------------------------------------------------------- */

typedef int32_t vocrin_status;

enum {
  VOCRIN_STATUS_OK = 0,
  VOCRIN_STATUS_INVALID_ARGUMENT = 1,
  VOCRIN_STATUS_NOT_IMPLEMENTED = 2,
  VOCRIN_STATUS_FILE_NOT_FOUND = 3,
  VOCRIN_STATUS_GGUF_LOAD_ERROR = 4,
  VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
  VOCRIN_STATUS_UNSUPPORTED_VARIANT = 6,
  VOCRIN_STATUS_OUT_OF_MEMORY = 7,
  VOCRIN_STATUS_BACKEND_ERROR = 8,
  VOCRIN_STATUS_SAMPLE_RATE_MISMATCH = 9,
  VOCRIN_STATUS_UNSUPPORTED_LANGUAGE = 10,
  VOCRIN_STATUS_UNSUPPORTED_TASK = 11,
  VOCRIN_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
  VOCRIN_STATUS_ABORTED = 13,
  VOCRIN_STATUS_BAD_STRUCT_SIZE = 14,
  VOCRIN_STATUS_PNC_UNSUPPORTED = 15, /* reserved; never returned */
  VOCRIN_STATUS_ITN_UNSUPPORTED = 16, /* reserved; never returned */
  VOCRIN_STATUS_INPUT_TOO_LONG = 17,
  VOCRIN_STATUS_OUTPUT_TRUNCATED = 18
};

/* ---- enumerations carried in records ------------------------------------------------------ */

typedef int32_t vocrin_backend_request;
enum {
  VOCRIN_BACKEND_AUTO = 0,
  VOCRIN_BACKEND_CPU = 1,
  VOCRIN_BACKEND_METAL = 2,
  VOCRIN_BACKEND_VULKAN = 3,
  VOCRIN_BACKEND_CPU_ACCEL = 4,
  VOCRIN_BACKEND_CUDA = 5,
  VOCRIN_BACKEND_ROCM = 6
};

enum { VOCRIN_TASK_TRANSCRIBE = 0, VOCRIN_TASK_TRANSLATE = 1 };

/* Timestamp granularity: a request in vocrin_run_params, the model's capability and the kind a
 * result carries. Ordered none < segment < word < token; DEFAULT is a request only. */
enum {
  VOCRIN_TIMESTAMPS_NONE = 0,
  VOCRIN_TIMESTAMPS_DEFAULT = 1,
  VOCRIN_TIMESTAMPS_SEGMENT = 2,
  VOCRIN_TIMESTAMPS_WORD = 3,
  VOCRIN_TIMESTAMPS_TOKEN = 4
};

/* Requests for punctuation/casing (pnc), inverse text normalisation (itn) and diarization. */
enum { VOCRIN_CONTROL_DEFAULT = 0, VOCRIN_CONTROL_OFF = 1, VOCRIN_CONTROL_ON = 2 };

enum {
  VOCRIN_DEVICE_TYPE_CPU = 0,
  VOCRIN_DEVICE_TYPE_GPU = 1,
  VOCRIN_DEVICE_TYPE_IGPU = 2,
  VOCRIN_DEVICE_TYPE_ACCEL = 3
};

/* Bit numbers in a model's 64-bit feature mask. Bits 0..3 are the families': 0 says the run takes
 * an initial prompt (the Whisper run extension's text); 1..3 are set by families for their own use. */
enum {
  VOCRIN_FEATURE_INITIAL_PROMPT = 0,
  VOCRIN_FEATURE_FAMILY_1 = 1,
  VOCRIN_FEATURE_FAMILY_2 = 2,
  VOCRIN_FEATURE_FAMILY_3 = 3,
  VOCRIN_FEATURE_PNC = 4,
  VOCRIN_FEATURE_ITN = 5,
  VOCRIN_FEATURE_DIARIZATION = 6
};
#define VOCRIN_FEATURE_BIT(feature) (UINT64_C(1) << (feature))

/* Stream commit modes (0..2): 0 and 2 commit text while streaming, 1 commits nothing before
 * finalize. */
enum { VOCRIN_COMMIT_DEFAULT = 0, VOCRIN_COMMIT_ON_FINALIZE = 1 };

/* Bit of vocrin_run_params.flags: keep the model's control tokens in the text. */
#define VOCRIN_RUN_FLAG_KEEP_CONTROL_TOKENS 0x01u

/* ---- logging ------------------------------------------------------------------------------ */

/* Levels: 1 info, 2 warning, 3 error, 4 debug, 5 continuation of the previous message, 0 a
 * tensor-library message without a level. */
enum {
  VOCRIN_LOG_NONE = 0,
  VOCRIN_LOG_INFO = 1,
  VOCRIN_LOG_WARN = 2,
  VOCRIN_LOG_ERROR = 3,
  VOCRIN_LOG_DEBUG = 4,
  VOCRIN_LOG_CONT = 5
};

/* `message` is valid only during the call. May be called from any thread at once. */
typedef void (*vocrin_log_callback)(int32_t level, const char* message, void* user_data);

/* Installs the process-wide log sink, for the library and the tensor library underneath it. A NULL
 * callback silences both; nothing restores the initial standard-error sink. */
void vocrin_log_set(vocrin_log_callback callback, void* user_data);

/* ---- opaque handles ----------------------------------------------------------------------- */

typedef struct vocrin_model vocrin_model;
typedef struct vocrin_session vocrin_session;
typedef struct vocrin_device vocrin_device; /* a device of the tensor library's registry */

/* ---- records ------------------------------------------------------------------------------ */

/* 24 bytes, minimum 24. */
typedef struct vocrin_model_load_params {
  uint64_t struct_size;
  vocrin_backend_request backend; /* 0..6 */
  uint32_t reserved0;
  vocrin_device* device; /* explicit device, or NULL to choose by `backend` */
} vocrin_model_load_params;

/* 24 bytes, minimum 16. */
typedef struct vocrin_session_params {
  uint64_t struct_size;
  int32_t n_threads; /* >= 0; 0 lets the library choose */
  int32_t kv_type;   /* 0 the family's default, 1 f32, 2 f16 */
  int32_t n_ctx;     /* >= 0; 0 lets the family choose; read only when struct_size >= 20 */
  uint32_t reserved0;
} vocrin_session_params;

/* 72 bytes, minimum 68. */
typedef struct vocrin_run_params {
  uint64_t struct_size;
  int32_t task;       /* VOCRIN_TASK_* */
  int32_t timestamps; /* VOCRIN_TIMESTAMPS_*; default 1 */
  int32_t pnc;        /* VOCRIN_CONTROL_* */
  int32_t itn;
  int32_t diarize;
  int32_t reserved0;                /* not read by the core */
  const char* language;             /* source language code, or NULL */
  const char* target_language;      /* target code for translation, or NULL */
  uint8_t flags;                    /* VOCRIN_RUN_FLAG_*; passed to the family */
  uint8_t reserved1[7];
  const void* extension;            /* run extension record, or NULL */
  int32_t family_option;            /* passed to the family; default -1 */
  uint32_t reserved2;
} vocrin_run_params;

/* 24 bytes, minimum 16. */
typedef struct vocrin_stream_params {
  uint64_t struct_size;
  const void* extension;   /* stream extension record, or NULL */
  int32_t commit_mode;     /* 0..2; read only when struct_size >= 20 */
  int32_t agreement_depth; /* 0..32 (0 means 3); read only when struct_size >= 24 */
} vocrin_stream_params;

/* 56 bytes, minimum 31. */
typedef struct vocrin_capabilities {
  uint64_t struct_size;
  int32_t sample_rate;
  int32_t n_languages;
  const char* const* languages; /* NULL when there are none */
  int32_t timestamps;           /* finest granularity: 0, 2, 3 or 4 */
  uint8_t lang_detect;
  uint8_t translate;
  uint8_t streaming;
  uint8_t reserved0;
  int64_t max_audio_ms; /* 0: no limit */
  int32_t n_target_languages;
  uint32_t reserved1;
  const char* const* target_languages; /* NULL when there are none */
} vocrin_capabilities;

/* 24 bytes, minimum 24. Milliseconds. */
typedef struct vocrin_timings {
  uint64_t struct_size;
  float load_ms;
  float t1_ms; /* three phase times of the last run or stream, in the family's order */
  float t2_ms;
  float t3_ms;
} vocrin_timings;

/* 48 bytes, minimum 40. */
typedef struct vocrin_stream_update {
  uint64_t struct_size;
  uint8_t changed;
  uint8_t is_final;
  uint8_t reserved0[2];
  int32_t revision;
  int64_t audio_received_ms;
  int64_t audio_committed_ms; /* 0 under commit mode 1 */
  int64_t audio_pending_ms;
  uint8_t committed_changed; /* written only when struct_size >= 41 */
  uint8_t tentative_changed; /* written only when struct_size >= 42 */
  uint8_t reserved1[6];
} vocrin_stream_update;

/* 64 bytes, minimum 64. */
typedef struct vocrin_stream_text {
  uint64_t struct_size;
  const char* text; /* the whole current hypothesis */
  uint64_t text_len;
  const char* committed; /* the stable part */
  uint64_t committed_len;
  const char* tentative; /* the rest */
  uint64_t tentative_len;
  uint64_t stable_len; /* leading bytes of `text` that are committed */
} vocrin_stream_text;

/* 56 bytes, minimum 48 (a 48-byte record receives everything but `aux`). */
typedef struct vocrin_segment {
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  int32_t first_word;
  int32_t n_words;
  int32_t first_token;
  int32_t n_tokens;
  const char* text;
  int32_t aux; /* family-defined */
  uint32_t reserved0;
} vocrin_segment;

/* 48 bytes, minimum 48. */
typedef struct vocrin_word {
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  int32_t aux; /* family-defined */
  int32_t first_token;
  int32_t n_tokens;
  int32_t reserved0; /* always 0 */
  const char* text;
} vocrin_word;

/* 48 bytes, minimum 48. */
typedef struct vocrin_token {
  uint64_t struct_size;
  int32_t id;
  int32_t aux; /* family-defined */
  int64_t start_ms;
  int64_t end_ms;
  int32_t aux2; /* family-defined */
  int32_t word_index; /* -1 when none */
  const char* text;
} vocrin_token;

/* 32 bytes, minimum 32. */
typedef struct vocrin_speaker_segment {
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  int32_t speaker;
  int32_t aux; /* family-defined */
} vocrin_speaker_segment;

/* 64 bytes, minimum 32. */
typedef struct vocrin_device_info {
  uint64_t struct_size;
  const char* name;
  const char* description; /* empty when none */
  const char* backend;     /* "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu", "unknown" */
  const char* device_id;   /* bus identifier, or NULL */
  uint64_t memory_total;
  uint64_t memory_free;
  int32_t type; /* VOCRIN_DEVICE_TYPE_* */
  uint32_t reserved0;
} vocrin_device_info;

/* ---- extension records -------------------------------------------------------------------- */

/* Every extension record begins with this header; the family that accepts the tag defines the
 * payload that follows. The tag's bytes, in memory order, spell its four characters. */
typedef struct vocrin_ext_header {
  uint64_t struct_size;
  uint32_t tag;
  uint32_t reserved0;
} vocrin_ext_header;

#define VOCRIN_FOURCC(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

#define VOCRIN_EXT_WHISPER_RUN 0x4e524857u        /* "WHRN", run, min 80 */
#define VOCRIN_EXT_SORTFORMER 0x54534653u         /* "SFST", run, min 24 */
#define VOCRIN_EXT_VOXTRAL_REALTIME 0x54535256u   /* "VRST", stream, min 24 */
#define VOCRIN_EXT_MOONSHINE_STREAMING 0x5453534du /* "MSST", stream, min 24 */
#define VOCRIN_EXT_PARAKEET_STREAM 0x54534b50u    /* "PKST", stream, min 24 */
#define VOCRIN_EXT_PARAKEET_BUFFERED 0x53424b50u  /* "PKBS", stream, min 32 */

enum { VOCRIN_EXT_KIND_RUN = 0, VOCRIN_EXT_KIND_STREAM = 1 };

/* The whisper family's run extension, 80 bytes. */
typedef struct vocrin_whisper_run_ext {
  uint64_t struct_size;
  uint32_t tag; /* VOCRIN_EXT_WHISPER_RUN */
  uint32_t reserved0;
  const char* initial_prompt;
  const int32_t* prompt_tokens;
  uint64_t n_prompt_tokens;
  uint32_t prompt_condition;
  uint8_t condition_on_prev_tokens;
  uint8_t reserved1[3];
  int32_t max_prompt_tokens; /* default 223 */
  float temperature;
  float temperature_increment;       /* default 0.2 */
  float compression_ratio_threshold; /* default 2.4 */
  float logprob_threshold;           /* default -1.0 */
  float no_speech_threshold;         /* default 0.6 */
  uint32_t seed;
  float max_initial_timestamp; /* default 1.0 */
} vocrin_whisper_run_ext;

/* The moonshine_streaming family's stream extension, 24 bytes; no initialiser: fill it by hand. */
typedef struct vocrin_moonshine_streaming_stream_ext {
  uint64_t struct_size; /* at least 24 */
  uint32_t tag;         /* VOCRIN_EXT_MOONSHINE_STREAMING */
  uint32_t reserved0;
  int32_t decode_interval_ms; /* committed audio between two decodes; -1: 240; below -1 refused */
  uint32_t reserved1;
} vocrin_moonshine_streaming_stream_ext;

/* The parakeet family's cache-aware stream extension, 24 bytes; fill it by hand. */
typedef struct vocrin_parakeet_stream_ext {
  uint64_t struct_size; /* at least 24 */
  uint32_t tag;         /* VOCRIN_EXT_PARAKEET_STREAM */
  uint32_t reserved0;
  int32_t att_context_right; /* -1: the model's default; >= 0: the menu pair with that right context */
  uint32_t reserved1;
} vocrin_parakeet_stream_ext;

/* The parakeet family's buffered stream extension, 32 bytes; fill it by hand. Each field is -1 for
 * the model's default or 0 or a positive multiple of the encoder frame in milliseconds. */
typedef struct vocrin_parakeet_buffered_ext {
  uint64_t struct_size; /* at least 32 */
  uint32_t tag;         /* VOCRIN_EXT_PARAKEET_BUFFERED */
  uint32_t reserved0;
  int32_t left_ms;
  int32_t chunk_ms;
  int32_t right_ms;
  uint32_t reserved1;
} vocrin_parakeet_buffered_ext;
/* The voxtral_realtime family's stream extension, 24 bytes; no initialiser: fill it by hand. */
typedef struct vocrin_voxtral_realtime_stream_ext {
  uint64_t struct_size; /* at least 24 */
  uint32_t tag;         /* VOCRIN_EXT_VOXTRAL_REALTIME */
  uint32_t reserved0;
  int32_t num_delay_tokens;    /* -1: the model's default; else 30 or 1..15 */
  int32_t process_interval_ms; /* new audio between two passes; -1: 1000; below -1 refused */
} vocrin_voxtral_realtime_stream_ext;

/* One decoded window of a Whisper run, 48 bytes. */
typedef struct vocrin_whisper_chunk_trace {
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  float temperature;
  float compression_ratio;
  float avg_logprob;
  float no_speech_prob;
  uint8_t is_silence;
  uint8_t reserved0[3];
  int32_t temperature_index;
} vocrin_whisper_chunk_trace;

/* The sortformer family's run extension, 24 bytes. */
typedef struct vocrin_sortformer_stream_ext {
  uint64_t struct_size;
  uint32_t tag; /* VOCRIN_EXT_SORTFORMER */
  uint32_t reserved0;
  uint32_t value; /* 0..3 */
  uint32_t reserved1;
} vocrin_sortformer_stream_ext;

/* 0 for NULL; 14 when struct_size < 16; 1 for another tag; 14 when struct_size < min_size. */
vocrin_status vocrin_ext_check(const void* ext, uint32_t tag, uint64_t min_size);

/* ---- texts, version, initialisers --------------------------------------------------------- */

const char* vocrin_status_string(vocrin_status status); /* "unknown status" outside 0..18 */
const char* vocrin_version(void);                        /* "0.2.4" */

/* Each zeroes its record (NULL is ignored), sets struct_size and stores the defaults. */
void vocrin_model_load_params_init(vocrin_model_load_params* p);
void vocrin_session_params_init(vocrin_session_params* p);
void vocrin_run_params_init(vocrin_run_params* p); /* timestamps 1, family_option -1 */
void vocrin_stream_params_init(vocrin_stream_params* p);
void vocrin_capabilities_init(vocrin_capabilities* p);
void vocrin_timings_init(vocrin_timings* p);
void vocrin_stream_update_init(vocrin_stream_update* p);
void vocrin_stream_text_init(vocrin_stream_text* p);
void vocrin_segment_init(vocrin_segment* p);
void vocrin_device_info_init(vocrin_device_info* p);
void vocrin_word_init(vocrin_word* p);
void vocrin_token_init(vocrin_token* p);
void vocrin_speaker_segment_init(vocrin_speaker_segment* p);
void vocrin_whisper_run_ext_init(vocrin_whisper_run_ext* p);
void vocrin_whisper_chunk_trace_init(vocrin_whisper_chunk_trace* p);
void vocrin_sortformer_stream_ext_init(vocrin_sortformer_stream_ext* p);

/* ---- back ends and devices ---------------------------------------------------------------- */

/* The tensor library's one-time process initialisation; safe to call more than once. */
vocrin_status vocrin_init_backends_default(void);
int32_t vocrin_device_count(void);
vocrin_device* vocrin_device_get(int32_t index); /* NULL outside 0..count-1 */
vocrin_status vocrin_device_get_info(const vocrin_device* device, vocrin_device_info* info);

/* ---- models ------------------------------------------------------------------------------- */

/* Loads a GGUF model file, or a legacy Whisper file (first four bytes "lmgg"). `params` may be
 * NULL. On success *out holds the model (free it with vocrin_model_free); on failure *out is NULL. */
vocrin_status vocrin_model_load_file(const char* path, const vocrin_model_load_params* params,
                                     vocrin_model** out);
void vocrin_model_free(vocrin_model* model); /* free the model's sessions first */

const char* vocrin_model_arch_string(const vocrin_model* model);
const char* vocrin_model_variant_string(const vocrin_model* model);
const char* vocrin_model_backend(const vocrin_model* model);
vocrin_device* vocrin_model_device(const vocrin_model* model);
int32_t vocrin_model_supports(const vocrin_model* model, uint32_t feature); /* 1 or 0 */
vocrin_status vocrin_model_get_capabilities(const vocrin_model* model, vocrin_capabilities* caps);

/* ---- sessions, runs and streams ----------------------------------------------------------- */

vocrin_status vocrin_session_init(vocrin_model* model, const vocrin_session_params* params,
                                  vocrin_session** out);
void vocrin_session_free(vocrin_session* session);

/* Asked by a session's long work: between decoding steps and windows, and by the CPU back end
 * between the operations of one computation, possibly from its worker threads. A non-zero answer
 * stops the work with VOCRIN_STATUS_ABORTED (a run keeps the result of the windows it finished). */
typedef int32_t (*vocrin_abort_callback)(void* user_data);

/* Installs (NULL: removes) the session's abort callback. Not while a call runs on the session. */
void vocrin_session_set_abort_callback(vocrin_session* session, vocrin_abort_callback callback,
                                       void* user_data);

/* Transcribes one buffer of mono float samples at the model's sample rate. */
vocrin_status vocrin_run(vocrin_session* session, const float* pcm, int32_t n_samples,
                         const vocrin_run_params* params);

vocrin_status vocrin_stream_begin(vocrin_session* session, const vocrin_run_params* run_params,
                                  const vocrin_stream_params* stream_params);
vocrin_status vocrin_stream_feed(vocrin_session* session, const float* pcm, int32_t n_samples,
                                 vocrin_stream_update* update);
vocrin_status vocrin_stream_finalize(vocrin_session* session, vocrin_stream_update* update);
void vocrin_stream_reset(vocrin_session* session);
vocrin_status vocrin_stream_get_text(const vocrin_session* session, vocrin_stream_text* out);

/* ---- results ------------------------------------------------------------------------------ */

vocrin_status vocrin_get_timings(const vocrin_session* session, vocrin_timings* timings);
const char* vocrin_full_text(const vocrin_session* session);
const char* vocrin_raw_text(const vocrin_session* session);
const char* vocrin_detected_language(const vocrin_session* session);
int32_t vocrin_returned_timestamp_kind(const vocrin_session* session);
int32_t vocrin_n_segments(const vocrin_session* session);
int32_t vocrin_n_words(const vocrin_session* session);
int32_t vocrin_n_tokens(const vocrin_session* session);
int32_t vocrin_n_speaker_segments(const vocrin_session* session);
/* An index out of range returns 0 and leaves the record cleared (struct_size kept). */
vocrin_status vocrin_get_segment(const vocrin_session* session, int32_t index, vocrin_segment* out);
vocrin_status vocrin_get_word(const vocrin_session* session, int32_t index, vocrin_word* out);
vocrin_status vocrin_get_token(const vocrin_session* session, int32_t index, vocrin_token* out);
vocrin_status vocrin_get_speaker_segment(const vocrin_session* session, int32_t index,
                                         vocrin_speaker_segment* out);

#ifdef __cplusplus
}
#endif

#endif /* VOCRIN_H */
