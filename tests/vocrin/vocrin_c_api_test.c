/* The public header used from C: records, initialisers, status texts, logging, devices and the
 * loader's refusals. Exits non-zero at the first failed check. */
#include <gguf.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vocrin.h"

/* These hold the record layouts at compile time: a moved field or a changed size stops the build.
   The initialisers below report the same sizes in struct_size, so both places change together. */
_Static_assert(sizeof(vocrin_run_params) == 72, "run params");
_Static_assert(offsetof(vocrin_run_params, extension) == 56, "run params extension");
_Static_assert(offsetof(vocrin_run_params, family_option) == 64, "run params field at 64");
_Static_assert(sizeof(vocrin_capabilities) == 56, "capabilities");
_Static_assert(offsetof(vocrin_capabilities, max_audio_ms) == 32, "capabilities max_audio_ms");
_Static_assert(sizeof(vocrin_stream_update) == 48, "stream update");
_Static_assert(offsetof(vocrin_stream_update, committed_changed) == 40, "stream update flags");
_Static_assert(sizeof(vocrin_stream_text) == 64, "stream text");
_Static_assert(sizeof(vocrin_segment) == 56, "segment");
_Static_assert(sizeof(vocrin_word) == 48, "word");
_Static_assert(sizeof(vocrin_token) == 48, "token");
_Static_assert(sizeof(vocrin_speaker_segment) == 32, "speaker segment");
_Static_assert(sizeof(vocrin_device_info) == 64, "device info");
_Static_assert(sizeof(vocrin_whisper_run_ext) == 80, "whisper extension");

static int failures = 0;
/* A failed check is printed and counted, and the run goes on, so a later line may run with the
   failed condition. main turns the count into the exit status. The do-while makes the macro one
   statement, usable in an if without braces. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static int log_lines = 0;
static int last_level = -1;
static char last_message[1100];

/* Copies the text so that it can be compared after the call has returned; snprintf cuts a message
   longer than the buffer. */
static void on_log(int32_t level, const char* message, void* user_data) {
  (void)user_data;
  ++log_lines;
  last_level = level;
  snprintf(last_message, sizeof last_message, "%s", message);
}

static void check_records(void) {
  vocrin_run_params rp;
  /* Filled with a non-zero pattern first, so a field the initialiser forgets shows up as rubbish
     instead of passing as zero. */
  memset(&rp, 0x77, sizeof rp);
  vocrin_run_params_init(&rp);
  CHECK(rp.struct_size == 72);
  CHECK(rp.timestamps == VOCRIN_TIMESTAMPS_DEFAULT);
  CHECK(rp.family_option == -1);
  CHECK(rp.task == 0 && rp.pnc == 0 && rp.language == NULL && rp.extension == NULL);

  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  CHECK(sp.struct_size == 24 && sp.n_threads == 0);

  vocrin_stream_params stp;
  vocrin_stream_params_init(&stp);
  CHECK(stp.struct_size == 24 && stp.commit_mode == 0 && stp.agreement_depth == 0);

  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  CHECK(caps.struct_size == 56);
  CHECK(vocrin_model_get_capabilities(NULL, &caps) == VOCRIN_STATUS_INVALID_ARGUMENT);

  vocrin_segment seg;
  vocrin_segment_init(&seg);
  /* A null session is not an error here: the call succeeds and gives a blank record whose
     struct_size is still set. */
  CHECK(vocrin_get_segment(NULL, 0, &seg) == VOCRIN_STATUS_OK);
  CHECK(seg.text == NULL && seg.struct_size == 56);
  /* 47 is less than the 56 bytes the initialiser set, and such a size must be refused even with no
     session. */
  seg.struct_size = 47;
  CHECK(vocrin_get_segment(NULL, 0, &seg) == VOCRIN_STATUS_BAD_STRUCT_SIZE);

  vocrin_whisper_run_ext wx;
  vocrin_whisper_run_ext_init(&wx);
  /* Compares the tag as bytes in memory, so the order of the four letters is part of the check. */
  CHECK(memcmp(&wx.tag, "WHRN", 4) == 0);
  CHECK(vocrin_ext_check(&wx, VOCRIN_EXT_WHISPER_RUN, 80) == VOCRIN_STATUS_OK);
  CHECK(vocrin_ext_check(&wx, VOCRIN_EXT_SORTFORMER, 24) == VOCRIN_STATUS_INVALID_ARGUMENT);
  /* A null extension means none was given and passes for whichever tag is asked; a present one
     must carry the right tag, as the line above shows. */
  CHECK(vocrin_ext_check(NULL, VOCRIN_EXT_SORTFORMER, 24) == VOCRIN_STATUS_OK);
  CHECK(VOCRIN_FOURCC('P', 'K', 'B', 'S') == VOCRIN_EXT_PARAKEET_BUFFERED);
}

static void check_texts(void) {
  CHECK(strcmp(vocrin_version(), "0.2.4") == 0);
  CHECK(strcmp(vocrin_status_string(VOCRIN_STATUS_OK), "ok") == 0);
  CHECK(strcmp(vocrin_status_string(VOCRIN_STATUS_UNSUPPORTED_LANGUAGE), "unsupported language") == 0);
  /* Numbers outside the known statuses, above or below, still give a text, so a caller can print
     the result without a null check. */
  CHECK(strcmp(vocrin_status_string(19), "unknown status") == 0);
  CHECK(strcmp(vocrin_status_string(-1), "unknown status") == 0);
  CHECK(strcmp(vocrin_full_text(NULL), "") == 0);
  CHECK(strcmp(vocrin_model_arch_string(NULL), "") == 0);
  CHECK(vocrin_model_supports(NULL, VOCRIN_FEATURE_PNC) == 0);
  CHECK(vocrin_model_device(NULL) == NULL);
}

static void check_devices(void) {
  CHECK(vocrin_init_backends_default() == VOCRIN_STATUS_OK);
  int32_t n = vocrin_device_count();
  CHECK(n >= 1);
  /* Valid indexes run from 0 to n - 1, so n is the first that must give null. */
  CHECK(vocrin_device_get(n) == NULL);
  vocrin_device* d = vocrin_device_get(0);
  CHECK(d != NULL);
  vocrin_device_info info;
  vocrin_device_info_init(&info);
  CHECK(vocrin_device_get_info(d, &info) == VOCRIN_STATUS_OK);
  CHECK(info.name != NULL && info.backend != NULL && info.description != NULL);
}

static void check_loader(void) {
  /* Starts as a non-null address, so the null check below proves that the loader wrote to it. */
  vocrin_model* m = (vocrin_model*)&failures; /* must come back NULL */
  CHECK(vocrin_model_load_file("/nonexistent/model.gguf", NULL, &m) == VOCRIN_STATUS_FILE_NOT_FOUND);
  CHECK(m == NULL);

  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = 7;
  /* Reset here so that only the next call's lines are counted. */
  log_lines = 0;
  /* The path is missing as well, yet the answer is invalid argument: the parameters are checked
     before the file is opened. */
  CHECK(vocrin_model_load_file("/nonexistent/model.gguf", &lp, &m) == VOCRIN_STATUS_INVALID_ARGUMENT);
  CHECK(log_lines == 1 && last_level == VOCRIN_LOG_ERROR);
  CHECK(strcmp(last_message, "vocrin_model_load_file: invalid backend request 7") == 0);

  char path[128];
  /* The process id keeps test runs at the same time from writing one another's file. */
  snprintf(path, sizeof path, "/tmp/vocrin-c-api-%d.gguf", (int)getpid());
  struct gguf_context* g = gguf_init_empty();
  /* A well-formed file with an unregistered architecture gets past the file checks and fails at
     the family lookup. */
  gguf_set_val_str(g, "general.architecture", "not_a_family");
  CHECK(gguf_write_to_file(g, path, false));
  gguf_free(g);
  CHECK(vocrin_model_load_file(path, NULL, &m) == VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE);
  CHECK(m == NULL);
  remove(path);

  vocrin_session* s = NULL;
  CHECK(vocrin_session_init(NULL, NULL, &s) == VOCRIN_STATUS_INVALID_ARGUMENT);
  float pcm[16] = {0};
  /* Calls that return a status refuse a null session, while the reset and free calls below must
     simply return. */
  CHECK(vocrin_run(NULL, pcm, 16, NULL) == VOCRIN_STATUS_INVALID_ARGUMENT);
  CHECK(vocrin_stream_begin(NULL, NULL, NULL) == VOCRIN_STATUS_INVALID_ARGUMENT);
  vocrin_stream_reset(NULL);
  vocrin_session_free(NULL);
  vocrin_model_free(NULL);
}

int main(void) {
  /* Installed before the checks, because check_loader reads what the callback stored. */
  vocrin_log_set(on_log, NULL);
  check_records();
  check_texts();
  check_devices();
  check_loader();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("vocrin C interface: all checks passed\n");
  return 0;
}
