// Parakeet hyperparameters from GGUF keys and their validation, in the order the file is checked.
#include <cmath>
#include <cstring>
#include <string>

#include "core/family_load.h"
#include "core/logging.h"
#include "core/mel_frontend_file.h"
#include "core/model_loader.h"
#include "parakeet/parakeet_family.h"
#include "parakeet/parakeet_names.h"

namespace vocrin::parakeet {
namespace {

// Fills one ParakeetHParams from a GGUF file and refuses a file whose values the family can't run.
// read_hparams walks the keys in one chain: the small readers turn strings into enums and read the
// optional groups (context choices, heads, prompts, speaker kernels), then cross_check compares
// the values with each other, check_sizes bounds them, and the mel settings are checked last. The
// steps share only the struct being filled, so a step that depends on an earlier value must stay
// behind it in the chain. The remaining functions derive things from a filled struct: subsampled
// lengths, the streaming capability and the mel front end's configuration.
constexpr const char* kWho = "parakeet";

// Reads a flat int32 array as (left, right) pairs. It must run after att_context_left and
// att_context_right are read, because they supply the fallback and the value the first pair is
// compared with.
vocrin_status read_context_choices(const gguf_context* g, ParakeetHParams* hp) {
  std::vector<int32_t> v;
  const int r = gguf_get_i32_array(g, key::kAttContextSizeChoices, &v);
  if (r == kKeyAbsent) {
    // Without the key the default context becomes the single choice, so after success the list has
    // at least one entry and its first entry is the default.
    hp->att_context_size_choices = {{hp->att_context_left, hp->att_context_right}};
    return VOCRIN_STATUS_OK;
  }
  if (r == kKeyWrongType)
    return load_error("parakeet: %s has wrong type (expected int32 array)", key::kAttContextSizeChoices);
  // An empty array is refused along with an odd one; that also makes the access to element 0 below
  // valid.
  if (v.empty() || v.size() % 2 != 0)
    return load_error("parakeet: %s has odd length %zu (expected pairs)", key::kAttContextSizeChoices, v.size());
  hp->att_context_size_choices.clear();
  // For example, [70, 13, 70, 6] becomes (70, 13) and (70, 6).
  for (size_t i = 0; i + 1 < v.size(); i += 2) hp->att_context_size_choices.emplace_back(v[i], v[i + 1]);
  const auto first = hp->att_context_size_choices[0];
  // The default context is stored twice in the file, as the two scalar keys and as the first pair,
  // and both must agree. With the pairs (70, 13) and (70, 6) the scalars have to be 70 and 13; 70
  // and 6 would fail even though that pair is in the list.
  if (first.first != hp->att_context_left || first.second != hp->att_context_right)
    return load_error(
        "parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is inconsistent",
        first.first, first.second, hp->att_context_left, hp->att_context_right);
  return VOCRIN_STATUS_OK;
}

// Maps the style's name to the enum. The three att_chunk_* lists must already be in hp, since one
// style is accepted only when they are filled.
vocrin_status parse_style(const std::string& s, ParakeetHParams* hp) {
  if (s == "regular") {
    hp->att_context_style = AttContextStyle::regular;
  } else if (s == "chunked_limited") {
    hp->att_context_style = AttContextStyle::chunked_limited;
  } else if (s == "chunked_limited_with_rc") {
    hp->att_context_style = AttContextStyle::chunked_limited_with_rc;
    // One missing list is enough to fail: an absent key was read as an empty vector, so absent and
    // empty look the same here, and the message prints the three counts to show which one it was.
    if (hp->att_chunk_left_choices.empty() || hp->att_chunk_chunk_choices.empty() ||
        hp->att_chunk_right_choices.empty())
      return load_error(
          "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
          "arrays in the GGUF; got %zu/%zu/%zu entries",
          hp->att_chunk_left_choices.size(), hp->att_chunk_chunk_choices.size(), hp->att_chunk_right_choices.size());
  } else {
    return load_error(
        "parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
        s.c_str());
  }
  return VOCRIN_STATUS_OK;
}

// Reads the keys the chosen head needs, so head_kind must be set first. A CTC file needs no
// predictor or joint keys, and those fields keep their defaults, which is why later checks skip
// them for that head.
vocrin_status read_heads(const gguf_context* g, ParakeetHParams* hp) {
  if (hp->head_kind == ParakeetHeadKind::ctc) {
    hp->durations.clear();
    hp->max_symbols = 0;
    return VOCRIN_STATUS_OK;
  }
  KeyReader k(g, kWho);
  k.required(key::kPredHidden, &hp->pred_hidden)
      .required(key::kPredLayers, &hp->pred_layers)
      .required(key::kPredVocab, &hp->pred_vocab)
      .required(key::kJointHidden, &hp->joint_hidden)
      .required(key::kJointExtraOutputs, &hp->joint_extra_outputs)
      .required(key::kJointActivation, &hp->joint_activation);
  if (!k.ok()) return k.status();
  if (hp->head_kind == ParakeetHeadKind::rnnt) {
    hp->durations.clear();
    // For this head the limit is set here and no file key is consulted; only the tdt branch below
    // reads one.
    hp->max_symbols = 10;
    return VOCRIN_STATUS_OK;
  }
  // Absent and wrongly typed share one message here. The contents are judged later: cross_check
  // refuses an empty list, negative entries and a length that differs from the joint's extra
  // outputs.
  if (gguf_get_i32_array(g, key::kTdtDurations, &hp->durations) != kKeyFound)
    return load_error("parakeet: required KV \"%s\" missing or wrong type (head_kind=tdt)", key::kTdtDurations);
  return KeyReader(g, kWho).optional(key::kTdtMaxSymbols, 10, &hp->max_symbols).status();
}

// Reads the language prompt group. A file without the count key simply has no prompt, while a
// count of 1 or more makes the other keys mandatory, apart from the auto id.
vocrin_status read_prompts(const gguf_context* g, ParakeetHParams* hp) {
  if (gguf_find_key(g, key::kPromptNum) < 0) return VOCRIN_STATUS_OK;
  KeyReader k(g, kWho);
  k.required(key::kPromptNum, &hp->num_prompts);
  // Two outcomes share this return: an unreadable count gives the reader's error, and a readable
  // count below 1 gives OK with prompt_enabled still false.
  if (!k.ok() || hp->num_prompts < 1) return k.status();
  hp->prompt_enabled = true;
  k.required(key::kPromptHidden, &hp->prompt_hidden)
      .required(key::kPromptField, &hp->prompt_field)
      .required(key::kPromptActivation, &hp->prompt_activation);
  if (!k.ok()) return k.status();
  const int rl = gguf_get_string_array(g, key::kPromptLocales, &hp->prompt_locales);
  if (rl == kKeyWrongType) return load_error("parakeet: %s has wrong type (expected string array)", key::kPromptLocales);
  if (rl == kKeyAbsent) return load_error("parakeet: %s is required when prompt.num_prompts > 0", key::kPromptLocales);
  const int ri = gguf_get_i32_array(g, key::kPromptIndices, &hp->prompt_indices);
  if (ri == kKeyWrongType) return load_error("parakeet: %s has wrong type (expected int32 array)", key::kPromptIndices);
  if (ri == kKeyAbsent) return load_error("parakeet: %s is required when prompt.num_prompts > 0", key::kPromptIndices);
  // The two arrays form one dictionary by position: locale i belongs to index i, so unequal
  // lengths would leave entries without a partner.
  if (hp->prompt_locales.size() != hp->prompt_indices.size())
    return load_error("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                      hp->prompt_locales.size(), hp->prompt_indices.size());
  if (vocrin_status st = KeyReader(g, kWho).optional(key::kPromptAutoId, -1, &hp->prompt_auto_id).status(); st != 0)
    return st;
  if (hp->prompt_activation != "relu")
    return load_error("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                      hp->prompt_activation.c_str());
  if (hp->prompt_hidden <= 0) return load_error("parakeet: prompt.hidden must be > 0 (got %d)", hp->prompt_hidden);
  // Indices address num_prompts slots, so with 128 prompts the valid range is 0 to 127. Repeats
  // pass, which lets several locales share one prompt.
  for (int32_t i : hp->prompt_indices)
    if (i < 0 || i >= hp->num_prompts)
      return load_error("parakeet: prompt dictionary index %d out of range [0, %d)", i, hp->num_prompts);
  // A negative id, the default of -1 included, means there is no auto prompt and passes; only ids
  // from 0 up are held to the range.
  if (hp->prompt_auto_id >= 0 && hp->prompt_auto_id >= hp->num_prompts)
    return load_error("parakeet: prompt.auto_id %d out of range [0, %d)", hp->prompt_auto_id, hp->num_prompts);
  return VOCRIN_STATUS_OK;
}

// Reads the speaker kernel settings. The layer list is the switch: absent or empty leaves the
// kernels disabled and the type key unread, and a non-empty list makes the type required.
vocrin_status read_speaker_kernels(const gguf_context* g, ParakeetHParams* hp) {
  const int r = gguf_get_i32_array(g, key::kSpkKernelLayers, &hp->spk_kernel_layers);
  if (r == kKeyAbsent) return VOCRIN_STATUS_OK;
  if (r == kKeyWrongType)
    return load_error("parakeet: %s has wrong type (expected int32 array)", key::kSpkKernelLayers);
  if (hp->spk_kernel_layers.empty()) return VOCRIN_STATUS_OK;
  hp->spk_kernels_enabled = true;
  KeyReader k(g, kWho);
  k.required(key::kSpkKernelType, &hp->spk_kernel_type);
  if (!k.ok()) return k.status();
  if (hp->spk_kernel_type != "ff")
    return load_error("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                      hp->spk_kernel_type.c_str());
  k.optional(key::kAddBgSpkKernel, false, &hp->add_bg_spk_kernel);
  if (!k.ok()) return k.status();
  // The list [0] passes, while [0, 3] fails on the 3.
  for (int32_t l : hp->spk_kernel_layers)
    if (l != 0) return load_error("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", l);
  return VOCRIN_STATUS_OK;
}

// A power of two has one set bit, which n - 1 clears while setting the bits below it: 512 & 511 is
// 0, but 400 & 399 is 384. The test for n > 0 comes first because 0 & -1 is also 0.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Layer counts at most the file's tensors, widths within the shared bounds; the pre-encoder's three
// stride-2 stages give the factor 8 and need whole mel bands.
vocrin_status check_sizes(const gguf_context* g, const ParakeetHParams& hp) {
  using vocrin::kMaxPositions;
  using vocrin::kMaxWidth;
  // A layer needs tensors of its own, so a layer count above the file's tensor count can't be
  // genuine. This ties the limit to the file instead of to a fixed number.
  const int64_t n_tensors = gguf_get_n_tensors(g);
  // Both ends of a range are allowed, so 8 to 8 pins the subsampling factor to that single value.
  // The head limit uses d_model, which cross_check has already found positive when read_hparams
  // gets here.
  vocrin_status st = vocrin::check_ranges(kWho, {{key::kNLayers, hp.n_layers, 1, n_tensors},
                                                 {key::kDModel, hp.d_model, 1, kMaxWidth},
                                                 {key::kNHeads, hp.n_heads, 1, hp.d_model},
                                                 {key::kDFf, hp.d_ff, 1, kMaxWidth},
                                                 {key::kConvKernel, hp.conv_kernel, 1, 1023},
                                                 {key::kSubsamplingFactor, hp.subsampling_factor, 8, 8},
                                                 {key::kSubsamplingChannels, hp.subsampling_channels, 1, kMaxWidth},
                                                 {key::kPosEmbMaxLen, hp.pos_emb_max_len, 1, kMaxPositions},
                                                 {vocrin::key::kFrontendNumMels, hp.num_mels, 8, vocrin::kMaxMels}});
  // The CTC head never reads these fields; they would still be 0 and fail the minimum of 1.
  if (st == VOCRIN_STATUS_OK && hp.head_kind != ParakeetHeadKind::ctc)
    st = vocrin::check_ranges(kWho, {{key::kPredLayers, hp.pred_layers, 1, n_tensors},
                                     {key::kPredHidden, hp.pred_hidden, 1, kMaxWidth},
                                     {key::kPredVocab, hp.pred_vocab, 2, int64_t(1) << 20},
                                     {key::kJointHidden, hp.joint_hidden, 1, kMaxWidth}});
  // Three halvings of 80 bands leave 10, while 100 bands would not divide evenly and are refused.
  if (st == VOCRIN_STATUS_OK && hp.num_mels % 8 != 0)
    return load_error("parakeet: %s=%d is not a multiple of the subsampling factor 8", vocrin::key::kFrontendNumMels,
                      hp.num_mels);
  return st;
}

// Tests that need several values at once, or a fixed set of names, without touching the file.
// Predictor and joint tests are limited to the heads that have them; the front end tests apply to
// every head.
vocrin_status cross_check(const ParakeetHParams& hp) {
  // This has to precede the modulo below, which would divide by zero with n_heads at 0.
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return load_error("parakeet: encoder hparams must be positive");
  // Each head works on d_model / n_heads values, for example 1024 / 8 = 128, so the division must
  // leave no remainder.
  if (hp.d_model % hp.n_heads != 0)
    return load_error("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  if (hp.head_kind != ParakeetHeadKind::ctc) {
    if (hp.pred_hidden < 1 || hp.pred_layers < 1 || hp.pred_vocab < 2)
      return load_error("parakeet: predictor hparams must be positive");
    if (hp.joint_hidden < 1 || hp.joint_extra_outputs < 0) return load_error("parakeet: joint hparams invalid");
    const std::string& a = hp.joint_activation;
    if (a != "relu" && a != "sigmoid" && a != "tanh")
      return load_error("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                        a.c_str());
    // Extra outputs score durations, which a plain RNN transducer does not predict, so its joint
    // has vocabulary outputs alone.
    if (hp.head_kind == ParakeetHeadKind::rnnt && hp.joint_extra_outputs != 0)
      return load_error("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)",
                        hp.joint_extra_outputs);
    if (hp.head_kind == ParakeetHeadKind::tdt) {
      if (hp.durations.empty())
        return load_error("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
      // The joint has one extra output per duration, so the durations 0, 1, 2, 3, 4 need exactly 5
      // extra outputs. A mismatch would pair a score with the wrong duration or with none.
      if (int64_t(hp.durations.size()) != hp.joint_extra_outputs)
        return load_error("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                          hp.durations.size(), hp.joint_extra_outputs);
      // Zero is a valid duration: the token is emitted without moving to a later frame. A negative
      // one would step backwards through the encoder's output.
      for (int32_t v : hp.durations)
        if (v < 0) return load_error("parakeet: stt.parakeet.tdt.durations contains negative value %d", v);
      if (hp.max_symbols < 0)
        return load_error("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    }
  }
  // The hop length later divides the sample count to give the frame count, so zero must be stopped
  // here.
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
    return load_error("parakeet: frontend dimensions must be positive");
  // The window is applied inside one FFT frame, so it may be as long as n_fft but no longer.
  if (hp.win_length > hp.n_fft)
    return load_error("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as a negated condition so that NaN is refused too: every comparison with NaN is false,
  // which makes the whole test fail. Equal limits are refused as an empty band.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
    return load_error("parakeet: frontend mel band invalid: f_min=%f f_max=%f", double(hp.f_min), double(hp.f_max));
  // Negated for the same reason; a plain dither < 0 would let NaN through.
  if (!(hp.dither >= 0.0f)) return load_error("parakeet: frontend dither must be >= 0 (got %f)", double(hp.dither));
  if (hp.frontend_type != "mel")
    return load_error("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann")
    return load_error("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                      hp.window.c_str());
  if (hp.normalize != "per_feature" && hp.normalize != "none")
    return load_error(
        "parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
        hp.normalize.c_str());
  if (!power_of_two(hp.n_fft))
    return load_error("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
  // The library takes 16 kHz input, and stream times assume it.
  if (hp.sample_rate != 16000)
    return load_error("parakeet: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Only chunked_limited passes true to the shared length function; chunked_limited_with_rc is
// counted like regular. The weights and graphs must follow the same split, or their shapes would
// not match this count.
int frequency_bins_after_subsampling(int mels, AttContextStyle style) {
  return vocrin::conformer::subsampled_length(mels, style == AttContextStyle::chunked_limited);
}

// The convolutions shrink time and frequency by the same rule, so one function serves both axes.
int frames_after_subsampling(int n, AttContextStyle style) { return frequency_bins_after_subsampling(n, style); }

// Reads an optional int32 array. An absent key is a success that empties the output, so values
// from before the call don't survive; a wrong type is an error that leaves the output untouched,
// since the array is read into a local first.
vocrin_status read_i32_array_key(const gguf_context* g, const char* key, std::vector<int32_t>* out) {
  if (g == nullptr || out == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  std::vector<int32_t> v;
  const int r = gguf_get_i32_array(g, key, &v);
  if (r == kKeyAbsent) {
    out->clear();
    return VOCRIN_STATUS_OK;
  }
  if (r == kKeyWrongType) return load_error("parakeet: %s has wrong type (expected int32 array)", key);
  *out = std::move(v);
  return VOCRIN_STATUS_OK;
}

// Reads and checks the whole set. Fields are written straight into hp as the chain proceeds, so
// after a failure hp may be partly filled and should not be used.
vocrin_status read_hparams(const gguf_context* g, ParakeetHParams* hp) {
  if (g == nullptr || hp == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  // Enum-valued keys land in these strings first, and the step after each read translates them.
  // The lambdas capture by reference, so they see the text only because the read comes before them
  // in the chain.
  std::string style, norm, head;
  KeyReader k(g, kWho);
  k.required(key::kNLayers, &hp->n_layers)
      .required(key::kDModel, &hp->d_model)
      .required(key::kNHeads, &hp->n_heads)
      .required(key::kDFf, &hp->d_ff)
      .required(key::kConvKernel, &hp->conv_kernel)
      .required(key::kSubsamplingFactor, &hp->subsampling_factor)
      .required(key::kSubsamplingChannels, &hp->subsampling_channels)
      .required(key::kPosEmbMaxLen, &hp->pos_emb_max_len)
      .optional(key::kUseBias, false, &hp->use_bias)
      .optional(key::kXscaling, false, &hp->xscaling)
      .optional_i32(key::kAttContextLeft, -1, &hp->att_context_left)
      .optional_i32(key::kAttContextRight, -1, &hp->att_context_right)
      .then([&] { return read_context_choices(g, hp); })
      .then([&] { return read_i32_array_key(g, key::kAttChunkLeftChoices, &hp->att_chunk_left_choices); })
      .then([&] { return read_i32_array_key(g, key::kAttChunkChunkChoices, &hp->att_chunk_chunk_choices); })
      .then([&] { return read_i32_array_key(g, key::kAttChunkRightChoices, &hp->att_chunk_right_choices); })
      .optional(key::kAttContextStyle, "regular", &style)
      .then([&] { return parse_style(style, hp); })
      .optional_i32(key::kConvContextLeft, -1, &hp->conv_context_left)
      .optional_i32(key::kConvContextRight, -1, &hp->conv_context_right)
      .optional(key::kConvNormType, "batch_norm", &norm)
      .then([&]() -> vocrin_status {
        // A file without the key arrives here as "batch_norm", the default given to the read
        // above.
        if (norm == "batch_norm") hp->conv_norm_type = ConvNormType::batch_norm;
        else if (norm == "layer_norm") hp->conv_norm_type = ConvNormType::layer_norm;
        else
          return load_error("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)",
                            norm.c_str());
        return VOCRIN_STATUS_OK;
      })
      .optional_i32(key::kPreEncodeCacheSize, 0, &hp->pre_encode_cache_size)
      .optional_i32(key::kDropExtraPreEncoded, 0, &hp->drop_extra_pre_encoded)
      .optional_i32(key::kSamplingFramesFirst, 0, &hp->sampling_frames_first)
      .optional(key::kHeadKind, "tdt", &head)
      .then([&]() -> vocrin_status {
        // This must come before read_heads, which picks the keys to require from head_kind. A
        // missing key counts as tdt.
        if (head == "tdt") hp->head_kind = ParakeetHeadKind::tdt;
        else if (head == "rnnt") hp->head_kind = ParakeetHeadKind::rnnt;
        else if (head == "ctc") hp->head_kind = ParakeetHeadKind::ctc;
        else return load_error("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
        return VOCRIN_STATUS_OK;
      })
      .then([&] { return read_heads(g, hp); })
      .required(key::kFrontendType, &hp->frontend_type)
      .required(key::kFrontendNumMels, &hp->num_mels)
      .required(key::kFrontendSampleRate, &hp->sample_rate)
      .required(key::kFrontendNFft, &hp->n_fft)
      .required(key::kFrontendWinLength, &hp->win_length)
      .required(key::kFrontendHopLength, &hp->hop_length)
      .required(key::kFrontendWindow, &hp->window)
      .required(key::kFrontendNormalize, &hp->normalize)
      .required(key::kFrontendDither, &hp->dither)
      .required(key::kFrontendPreEmphasis, &hp->pre_emphasis)
      .required(key::kFrontendFMin, &hp->f_min)
      .required(key::kFrontendFMax, &hp->f_max)
      .then([&] { return read_prompts(g, hp); })
      .then([&] { return read_speaker_kernels(g, hp); })
      .then([&] { return cross_check(*hp); })
      .then([&] { return check_sizes(g, *hp); })
      .then([&] { return vocrin::check_mel_config(kWho, mel_config(*hp)); });
  return k.status();
}

// Derives streaming support from the attention context and falls back to the file's own flag. The
// flag can only add support: when the context already allows streaming, a false flag is ignored.
bool streaming_capable(const ParakeetHParams& hp, bool file_flag) {
  if (hp.att_context_style == AttContextStyle::chunked_limited_with_rc && !hp.att_chunk_left_choices.empty() &&
      !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty())
    return true;
  // Both contexts must be limited. Their default of -1 fails the test, so a chunked_limited file
  // with the contexts (70, 13) can stream, while one with (-1, -1) depends on the flag.
  if (hp.att_context_style == AttContextStyle::chunked_limited && hp.att_context_left >= 0 &&
      hp.att_context_right >= 0)
    return true;
  return file_flag;
}

// Translates the hyperparameters into the shared front end's settings. read_hparams passes the
// result to the shared mel check, so a setting changed here also changes which files load.
vocrin::MelFrontendConfig mel_config(const ParakeetHParams& hp) {
  vocrin::MelFrontendConfig c;
  c.sample_rate = hp.sample_rate;
  c.num_mels = hp.num_mels;
  c.n_fft = hp.n_fft;
  c.win_length = hp.win_length;
  c.hop_length = hp.hop_length;
  c.pre_emphasis = hp.pre_emphasis;
  c.f_min = hp.f_min;
  c.f_max = hp.f_max;
  c.pad_mode = "constant";
  // Fixed instead of copied from hp.window: cross_check lets only "hann" through, and this is the
  // name the shared front end is given for it.
  c.window = "hann_symmetric";
  c.normalize = hp.normalize;
  // With a hop of 160, one second of 16000 samples gives 16000 / 160 + 1 = 101 frames.
  c.ceil_frame_count = false;  // samples / hop + 1 frames
  return c;
}

}  // namespace vocrin::parakeet
