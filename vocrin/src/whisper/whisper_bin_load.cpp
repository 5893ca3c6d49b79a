// Legacy single-file Whisper models: the file's geometry, vocabulary and tensors become an
// ordinary Whisper model.
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "core/logging.h"
#include "core/names.h"
#include "whisper/whisper.h"
#include "whisper/whisper_bin.h"
#include "whisper/whisper_names.h"

namespace vocrin::whisper {
namespace {

constexpr const char* kWho = "whisper-bin";

// The order is part of the model format: entry i names token 50259 + i, so "en" is 50259, "zh"
// 50260 and "yue", the last of the 100, 50358. Inserting or sorting entries would shift the ids of
// those behind.
const char* const kLanguages[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Ids in the multilingual vocabulary that decoding must not pick. load_bin copies them into
// hp.suppress_tokens and then adds the control ids, whose place depends on the vocabulary size.
const int32_t kSuppressMulti[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254};

const int32_t kSuppressEnglish[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
    930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
    3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
    30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// The index points into the tensor list of the BinModel, so that vector must not change while the
// map is in use. The slots pair each created tensor with its place in the file for the later
// upload, and consumed collects the file names used, so that leftovers show.
struct MapState {
  std::unordered_map<std::string, const whisper_bin::TensorInfo*> index;
  ggml_context* ctx = nullptr;
  std::vector<whisper_bin::StreamSlot> slots;
  std::set<std::string> consumed;
};

// Both names are borrowed and need to last just for one map_bin_tensor call, since ggml_set_name
// copies the text into the tensor.
struct Entry {
  const char* file;
  const char* canonical;
  bool flatten;
};

}  // namespace

// Creates the tensor's header under its canonical name and queues its byte range; no data is read
// yet. The slot and the consumed name are recorded only once the tensor exists.
vocrin_status map_bin_tensor(MapState& st, const Entry& e) {
  auto it = st.index.find(e.file);
  if (it == st.index.end()) {
    log_printf(VOCRIN_LOG_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
               kWho, e.file, e.canonical);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  const whisper_bin::TensorInfo& ti = *it->second;
  ggml_tensor* t = nullptr;
  const auto type = static_cast<ggml_type>(ti.ttype);
  if (e.flatten) {
    // A [1, 384] bias becomes a vector of 1 * 384 * 1 * 1 = 384 elements. This relies on the
    // unused trailing sizes being 1, as a 0 there would empty the tensor.
    t = ggml_new_tensor_1d(st.ctx, type, ti.ne[0] * ti.ne[1] * ti.ne[2] * ti.ne[3]);
  } else {
    t = ggml_new_tensor(st.ctx, type, ti.n_dims, ti.ne);
  }
  if (t == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kWho, e.canonical);
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_set_name(t, e.canonical);
  st.slots.push_back({t, ti.offset, ti.nbytes});
  st.consumed.insert(ti.name);
  return VOCRIN_STATUS_OK;
}

// Until the last step *out stays null and the unique_ptr owns the partly built model, so each
// early return frees it. The stages build on each other: header, hyperparameters, tokenizer,
// tensor headers, backend memory, tensor data, mel front end.
vocrin_status load_bin(const char* path, const vocrin_model_load_params* params, vocrin_model** out) {
  if (path == nullptr || params == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t_start = ggml_time_us();
  whisper_bin::BinModel bin;
  if (vocrin_status st = whisper_bin::read(path, &bin); st != 0) return st;
  std::unique_ptr<WhisperModel> m(new WhisperModel());
  m->ops = &arch_ops;
  const bool M = bin.is_multilingual;
  const int V = bin.n_vocab;
  switch (bin.n_audio_layer) {
    case 4: m->variant = "whisper-tiny"; break;
    case 6: m->variant = "whisper-base"; break;
    case 12: m->variant = "whisper-small"; break;
    case 24: m->variant = "whisper-medium"; break;
    // The encoder depth alone does not settle this case: 4 decoder layers mean turbo whatever the
    // mel count, and otherwise 128 mel bins tell large-v3 from the older large models.
    case 32:
      m->variant = bin.n_text_layer == 4 ? "whisper-large-v3-turbo"
                   : bin.n_mels == 128   ? "whisper-large-v3"
                                         : "whisper-large";
      break;
    default: m->variant = "whisper"; break;
  }
  if (!M) m->variant += ".en";

  WhisperHParams& hp = m->hparams;
  // The feed-forward width is not in the header but follows as four times the model width, for
  // example 512 gives 2048.
  auto stack = [](vocrin::StackHParams* s, int layers, int width, int heads) {
    *s = {layers, width, heads, heads, 4 * width, "gelu"};
  };
  stack(&hp.enc, bin.n_audio_layer, bin.n_audio_state, bin.n_audio_head);
  hp.enc.num_mel_bins = bin.n_mels;
  hp.enc.max_source_positions = bin.n_audio_ctx;
  stack(&hp.dec, bin.n_text_layer, bin.n_text_state, bin.n_text_head);
  hp.dec.max_target_positions = bin.n_text_ctx;
  hp.dec.vocab_size = V;
  hp.tie_word_embeddings = true;
  hp.scale_embedding = false;
  const int32_t eot = M ? 50257 : 50256, sot = M ? 50258 : 50257;
  // Multilingual control ids are counted back from the end of the vocabulary, because extra
  // languages push them up. With V = 51865 translate is 50358, no_ts 50363 and t0 50364; with
  // 51866 each is one higher. The English ids are fixed, and -1 marks the two tasks an English
  // model lacks.
  const int32_t translate = M ? V - 1507 : -1, transcribe = M ? V - 1506 : -1;
  const int32_t solm = M ? V - 1505 : 50359, prev = M ? V - 1504 : 50360, nosp = M ? V - 1503 : 50361;
  const int32_t no_ts = M ? V - 1502 : 50362, t0 = M ? V - 1501 : 50363;
  hp.decoder_start_token_id = hp.sot_token_id = sot;
  hp.no_timestamps_token_id = no_ts;
  hp.transcribe_token_id = transcribe;
  hp.translate_token_id = translate;
  hp.prev_sot_token_id = prev;
  if (M) hp.suppress_tokens.assign(std::begin(kSuppressMulti), std::end(kSuppressMulti));
  else hp.suppress_tokens.assign(std::begin(kSuppressEnglish), std::end(kSuppressEnglish));
  // The English branch suppresses 50357 and 50358 by number, since translate and transcribe are -1
  // there. eot is left out of this list so that decoding can still end.
  for (int32_t id : {sot, M ? translate : 50357, M ? transcribe : 50358, solm, prev, nosp}) hp.suppress_tokens.push_back(id);
  hp.begin_suppress_tokens = {220, eot};
  auto& f = hp.fe;
  f.type = "mel";
  f.num_mels = bin.n_mels;
  f.sample_rate = 16000;
  f.n_fft = 400;
  f.win_length = 400;
  f.hop_length = 160;
  f.window = "hann_periodic";
  f.normalize = "whisper_logmel";
  f.dither = f.pre_emphasis = f.f_min = 0.0f;
  f.f_max = 8000.0f;
  f.pad_mode = "reflect";
  f.center = true;
  f.mel_norm = "slaney";
  f.chunk_length = 30;
  // 30 s at 16000 Hz are 480000 samples, and a hop of 160 makes 3000 frames of 10 ms. These three
  // values must change together.
  f.n_samples = 480000;
  f.nb_max_frames = 3000;
  hp.lang_detect = hp.translate = M;
  hp.timestamps = true;

  // The cap is the length of kLanguages, so a header that claims more languages cannot index past
  // the table.
  const int n_lang = std::min(bin.num_languages, 100);
  if (vocrin_status st = m->tok.set_vocab(bin.vocab, -1, eot, eot, -1); st != 0) return st;
  m->tok.add_special_token("<|endoftext|>", eot);
  m->tok.add_special_token("<|startoftranscript|>", sot);
  m->tok.add_special_token("<|startofprev|>", prev);
  m->tok.add_special_token("<|nospeech|>", nosp);
  m->tok.add_special_token("<|notimestamps|>", no_ts);
  if (M) {
    m->tok.add_special_token("<|translate|>", translate);
    m->tok.add_special_token("<|transcribe|>", transcribe);
    for (int i = 0; i < n_lang; ++i) m->tok.add_special_token(std::string("<|") + kLanguages[i] + "|>", 50259 + i);
  }
  // Both ends count: k = 0 is "<|0.00|>" at t0, k = 75 is "<|1.50|>" and k = 1500 is "<|30.00|>".
  // These are the 1501 ids that the V - 1501 above leaves room for.
  for (int k = 0; k <= 1500; ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", k * 0.02);
    m->tok.add_special_token(buf, t0 + k);
  }
  set_model_capabilities(m.get());
  // Cleared after the shared setup, so that whatever it stored for these two flags does not stand
  // for an English model.
  if (!M) m->caps.lang_detect = m->caps.translate = 0;
  std::vector<std::string> langs;
  if (M) {
    for (int i = 0; i < n_lang; ++i) {
      langs.emplace_back(kLanguages[i]);
      // Kept parallel to langs: the same index gives a language's name and its token. An English
      // model lists "en" but gets no token here.
      m->language_tokens.push_back(50259 + i);
    }
  } else {
    langs.emplace_back("en");
  }
  m->language_names = langs;
  m->set_languages(langs);

  // An encoder layer has 15 tensors (7 attention, 4 norm, 4 feed-forward) and a decoder layer 24
  // (14, 6, 4). The 111 covers what lies outside the layers, including the filterbank and the
  // window. With 4 and 4 layers that is 60 + 96 + 111 = 267 headers.
  const size_t n_tensors = size_t(15 * bin.n_audio_layer + 24 * bin.n_text_layer + 111);
  // The final true is no_alloc: the context holds headers alone, and the data memory comes later
  // in one backend buffer. A tensor that belongs in that buffer must therefore be created before
  // the allocation.
  ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
  m->held.ctx = ggml_init(ip);
  if (m->held.ctx == nullptr) return VOCRIN_STATUS_OUT_OF_MEMORY;
  MapState ms;
  ms.ctx = m->held.ctx;
  for (const auto& t : bin.tensors) {
    // Names must be unique, as the leftover check further down compares a set of names with the
    // number of tensors in the file.
    if (!ms.index.emplace(t.name, &t).second) {
      log_printf(VOCRIN_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kWho, t.name.c_str());
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // One row of 400 / 2 + 1 = 201 frequency bins per mel band, so 80 bands take 201 * 80 * 4 =
  // 64320 bytes. The filter data of the file has to match that size exactly.
  ggml_tensor* fb = ggml_new_tensor_2d(m->held.ctx, GGML_TYPE_F32, f.n_fft / 2 + 1, f.num_mels);
  ggml_tensor* win = ggml_new_tensor_1d(m->held.ctx, GGML_TYPE_F32, f.n_fft);
  if (fb == nullptr || win == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  ggml_set_name(fb, tensor::kMelFilterbank);
  ggml_set_name(win, tensor::kWindow);
  // Every tensor of the table that has a legacy name, under its canonical name; a vector's file
  // shape may carry leading 1 dimensions ([1, d] biases) and is flattened.
  for (const vocrin::TableTensor& t : weight_table().list(table_widths(hp))) {
    if (t.legacy.empty()) continue;
    if (vocrin_status st = map_bin_tensor(ms, Entry{t.legacy.c_str(), t.name.c_str(), t.ne.size() == 1}); st != 0)
      return st;
  }
  // A tensor the table does not know fails the load instead of being ignored, since a model that
  // runs without some of its weights would give wrong results. The loop names each leftover first.
  if (ms.consumed.size() != bin.tensors.size()) {
    for (const auto& t : bin.tensors)
      if (ms.consumed.count(t.name) == 0)
        log_printf(VOCRIN_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kWho,
                   t.name.c_str());
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  if (vocrin_status st = bind_tensors(m->held.ctx, hp, &m->weights); st != 0) return st;
  if (vocrin_status st = m->place_on_backend(params, "whisper"); st != 0) return st;
  // Reads placement.primary, so it has to follow place_on_backend. It gives memory to every tensor
  // of the context at once, which the uploads below need.
  m->held.buffer = ggml_backend_alloc_ctx_tensors(m->held.ctx, m->placement.primary);
  if (m->held.buffer == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kWho);
    return VOCRIN_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(m->held.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // Opens the path a second time and uses the offsets found by the first read, so the file must
  // stay unchanged in between.
  if (vocrin_status st = whisper_bin::load_tensor_data(path, ms.slots, kWho); st != 0) return st;
  const size_t fb_bytes = bin.filters.size() * sizeof(float);
  // Checked before the copy, because the upload takes its byte count from the host vector and not
  // from the tensor.
  if (fb_bytes != ggml_nbytes(fb)) {
    log_printf(VOCRIN_LOG_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kWho, fb_bytes,
               ggml_nbytes(fb));
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_backend_tensor_set(fb, bin.filters.data(), 0, fb_bytes);
  std::vector<float> hann = hann_window_periodic(f.n_fft);
  if (hann.size() * sizeof(float) != ggml_nbytes(win)) {
    log_printf(VOCRIN_LOG_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kWho,
               hann.size() * sizeof(float), ggml_nbytes(win));
    return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_backend_tensor_set(win, hann.data(), 0, hann.size() * sizeof(float));
  if (vocrin_status st = make_mel_frontend(hp, bin.filters, hann, &m->mel_frontend); st != 0) return st;
  // Taken last, so the time covers the upload and the front end too. The release that follows
  // hands ownership to the caller.
  m->load_time_us = ggml_time_us() - t_start;
  *out = m.release();
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::whisper
