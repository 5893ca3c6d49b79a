// The Parakeet batched run: features of every utterance in parallel, one padded encoder pass with
// key-padding, convolution and subsampling-stage masks, then each utterance decoded by itself.
#include <algorithm>
#include <cstdio>

#include "core/backend_select.h"
#include "core/batched_decode.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "core/logging.h"
#include "core/workers.h"
#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

constexpr size_t kComputeBytes = 4194304;

// Session value 2 selects F16, 1 passes 0, and any other value leaves the choice to the automatic
// rule.
int32_t kv_choice(int32_t session_kv_type) {
  if (session_kv_type == 2) return GGML_TYPE_F16;
  if (session_kv_type == 1) return 0;
  return vocrin::conformer::kKvTypeAuto;
}

// One subsampling step of a mel frame count: causal or padded stride-2 convolution.
int32_t sub_step(int32_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

// One utterance at a time, each result in the batch list (an invalid utterance's status is 1).
vocrin_status run_one_by_one(ParakeetSession* s, const ParakeetModel* m, const float* const* pcm, const int32_t* n,
                             int32_t B, const vocrin_run_params* params) {
  for (int32_t b = 0; b < B; ++b) {
    // The results of utterances already done stay in the batch list when an abort stops the loop.
    if (vocrin::graph::abort_requested(s)) return VOCRIN_STATUS_ABORTED;
    if (pcm[b] == nullptr || n[b] < 1) {
      vocrin::RunResult r;
      r.status = VOCRIN_STATUS_INVALID_ARGUMENT;
      s->batch_results.push_back(std::move(r));
      continue;
    }
    // The session holds one result at a time, so it is emptied before the run and copied into the
    // list after it.
    s->reset_result();
    const vocrin_status st = run_single(s, m, pcm[b], n[b], params, nullptr);
    // The status is stored with the result and doesn't end the loop, so one failing utterance
    // costs the others nothing.
    s->batch_results.push_back(vocrin::snapshot_result(s, st));
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace

// Marks which frames of each utterance are real after a number of subsampling steps, so that
// padding can be kept out of the convolutions. Frame counts of 100 and 60 at stage 1, not causal,
// give rows that start with 50 and 30 ones and go on with zeros.
void fill_stage_valid_mask(ggml_tensor* mask, int stage, const std::vector<int32_t>& mel_frames, bool causal) {
  // The graph may lack a mask for some stage; there is nothing to fill then.
  if (mask == nullptr) return;
  const int64_t T_s = mask->ne[1];
  std::vector<float> rows(size_t(T_s) * mel_frames.size(), 0.0f);
  for (size_t b = 0; b < mel_frames.size(); ++b) {
    int32_t n = mel_frames[b];
    // The lengths go through the same rounding as subsampled_length, so stage 3 agrees with the
    // encoder lengths used for the other masks.
    for (int k = 0; k < stage; ++k) n = sub_step(n, causal);
    std::fill(rows.begin() + ptrdiff_t(b * size_t(T_s)),
              rows.begin() + ptrdiff_t(b * size_t(T_s) + size_t(std::clamp<int64_t>(n, 0, T_s))), 1.0f);
  }
  // The byte count is held to the tensor's own size, so a mask with fewer elements than rows can't
  // be overrun.
  ggml_backend_tensor_set(mask, rows.data(), 0, std::min(rows.size(), size_t(ggml_nelements(mask))) * sizeof(float));
}

// Encoder frames left after three halvings. 100 mel frames become 50, 25 and 13 with padded
// convolutions, and 51, 26 and 14 with causal ones. The rounding differs at each step, so the
// style must match the one the encoder runs with.
int32_t subsampled_length(int32_t mel_frames, AttContextStyle style) {
  const bool causal = style == AttContextStyle::chunked_limited;
  int32_t n = mel_frames;
  for (int k = 0; k < 3; ++k) n = sub_step(n, causal);
  return n;
}

vocrin_status run_batch(vocrin_session* session, const float* const* pcm, const int32_t* n_samples,
                        int32_t B, const vocrin_run_params* params) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples == nullptr || B < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  const auto* m = dynamic_cast<const ParakeetModel*>(s->model);
  if (m == nullptr || m->placement.backends.empty() || m->mel == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  vocrin::debug::dump_dir_enabled();
  if (params != nullptr && params->diarize == 2 && m->diarizer_embedded)
    log_printf(VOCRIN_LOG_WARN,
               "parakeet: diarize=ON is not yet supported in vocrin_run_batch; utterances are decoded single-speaker "
               "(use vocrin_run for multitalker)");
  const ParakeetHParams& hp = m->hparams;

  std::vector<std::vector<float>> features(static_cast<size_t>(B));
  std::vector<int32_t> mels(size_t(B), 0), frames(size_t(B), 0);
  const int64_t tf = ggml_time_us();
  // Each worker writes just the entries of its own index, in vectors sized beforehand, so no lock
  // is needed.
  const bool all = vocrin::parallel_for(B, s->n_threads, [&](int32_t b) {
    if (pcm[b] == nullptr || n_samples[b] < 1) return false;
    const vocrin_status st = m->mel->compute(pcm[b], n_samples[b], features[size_t(b)], &mels[size_t(b)],
                                             &frames[size_t(b)], 0);
    return st == VOCRIN_STATUS_OK && frames[size_t(b)] >= 1;
  });
  const int64_t features_us = ggml_time_us() - tf;
  // A single null, empty or failing utterance would spoil the joint pass. The whole batch then
  // runs one by one, where each utterance gets its own status, and the features made so far are
  // not used.
  if (!all) return run_one_by_one(s, m, pcm, n_samples, B, params);

  // One padded encoder pass.
  const int32_t F = *std::max_element(frames.begin(), frames.end());
  const int32_t M = *std::max_element(mels.begin(), mels.end());
  // When all utterances have the same number of frames there is no padding, and the graph is built
  // without the padding masks.
  const bool padded = *std::min_element(frames.begin(), frames.end()) < F;
  vocrin::batch::pack_features(&s->features, features, frames, M, F);
  // The session keeps a pointer to the last encoder output tensor, which lives in the compute
  // context. It has to be dropped before that context is reset.
  s->forget_encoder_output();
  if (!vocrin::graph::reset_compute_ctx(s, kComputeBytes)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ParakeetEncoderGraph eg;
  build_encoder_graph(&eg, s->compute_ctx, m->weights, hp, F, kv_choice(s->kv_type), m->backend_name.c_str(), nullptr,
                      B, encoder_flags(padded, 0, 0));
  if (eg.mel_in == nullptr || eg.final_out == nullptr || eg.graph == nullptr) return VOCRIN_STATUS_GGUF_LOAD_ERROR;
  if (!vocrin::graph::ensure_scheduler(s)) return VOCRIN_STATUS_BACKEND_ERROR;
  ggml_backend_sched_reset(s->sched);
  // Tensors have no memory until the graph is allocated, so the inputs can be written only after
  // this.
  if (!ggml_backend_sched_alloc_graph(s->sched, eg.graph)) return VOCRIN_STATUS_OUT_OF_MEMORY;
  ggml_backend_tensor_set(eg.mel_in, s->features.data(), 0, s->features.size() * sizeof(float));
  const int d = int(eg.final_out->ne[0]), T_enc = int(eg.final_out->ne[1]);
  if (d < 1 || T_enc < 1) return VOCRIN_STATUS_GGUF_LOAD_ERROR;

  // Without padding each utterance fills all T_enc frames. With padding the list holds the real
  // lengths, which the masks, the dumps and the decoder below all use.
  std::vector<int32_t> lengths(size_t(B), T_enc);
  if (padded) {
    for (int32_t b = 0; b < B; ++b)
      lengths[size_t(b)] = std::min(T_enc, subsampled_length(frames[size_t(b)], hp.att_context_style));
    vocrin::batch::set_attention_mask(eg.attn_pad_mask_in, lengths, T_enc, B);
    vocrin::batch::set_valid_mask(eg.conv_pad_mask_in, lengths, T_enc, B);
    const bool causal = hp.att_context_style == AttContextStyle::chunked_limited;
    fill_stage_valid_mask(eg.valid_mask_s1, 1, frames, causal);
    fill_stage_valid_mask(eg.valid_mask_s2, 2, frames, causal);
    fill_stage_valid_mask(eg.valid_mask_s3, 3, frames, causal);
  }
  if (eg.pos_emb_in != nullptr) {
    const int L = int(eg.pos_emb_in->ne[1]);
    // Picks the row of the table that stands for relative position 0. Chunked or unlimited
    // attention reaches equally far both ways, so a table of 25 rows has its zero at row 12.
    // Limited attention has its zero after att_context_left rows.
    const bool centred = hp.att_context_style == AttContextStyle::chunked_limited || hp.att_context_left < 0 ||
                         hp.att_context_right < 0;
    fill_pos_table(&s->pos_table, hp.d_model, L, centred ? (L - 1) / 2 : hp.att_context_left);
    ggml_backend_tensor_set(eg.pos_emb_in, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
  }
  if (eg.prompt_one_hot_in != nullptr) {
    const char* lang = params != nullptr ? params->language : nullptr;
    // The language comes from the shared run parameters, so all utterances of the batch get the
    // same prompt id. An unknown language fails the batch before the encoder runs.
    const int id = lookup_prompt_id(hp, lang);
    if (id < 0) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary",
                 lang != nullptr ? "\"" : "", lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
      return VOCRIN_STATUS_UNSUPPORTED_LANGUAGE;
    }
    const int P = int(eg.prompt_one_hot_in->ne[0]), T = int(eg.prompt_one_hot_in->ne[1]);
    std::vector<float> oh;
    if (!fill_prompt_one_hot(&oh, P, T, B, std::vector<int>(size_t(B), id))) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, P);
      return VOCRIN_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(eg.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  if (eg.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fill_chunked_mask(&mask, int(eg.chunked_mask_in->ne[0]), hp.att_context_left, hp.att_context_right);
    ggml_backend_tensor_set(eg.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  vocrin::set_backend_threads(s->sched, s->n_threads);
  const int64_t te = ggml_time_us();
  ggml_status raw = GGML_STATUS_SUCCESS;
  vocrin_status st = vocrin::graph::compute(s, eg.graph, &raw);
  // An abort is passed on as it is, ahead of the branch that logs other failures and turns them
  // into a backend error.
  if (st == VOCRIN_STATUS_ABORTED) return st;
  if (st != VOCRIN_STATUS_OK) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", int(raw));
    return VOCRIN_STATUS_BACKEND_ERROR;
  }
  const int64_t encoder_us = ggml_time_us() - te;
  // Utterance b starts at b * T_enc * d. The stride includes padding, so it is the same for long
  // and short utterances.
  s->encoder_out.resize(size_t(B) * size_t(T_enc) * size_t(d));
  ggml_backend_tensor_get(eg.final_out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));
  s->encoder_out_tensor = eg.final_out;

  const char* dump_name = nullptr;
  if (eg.prompted != nullptr) {
    dump_name = "dec.enc_out_prompted";
    if (vocrin::debug::dump_active()) {
      // The encoder output before the prompt can have another width than final_out, so the size is
      // taken from its own tensor.
      const int de = int(eg.enc_final->ne[0]);
      std::vector<float> plain(size_t(B) * size_t(T_enc) * size_t(de));
      ggml_backend_tensor_get(eg.enc_final, plain.data(), 0, plain.size() * sizeof(float));
      char name[48];
      for (int32_t b = 0; b < B; ++b) {
        std::snprintf(name, sizeof name, "dec.enc_out.b%d", b);
        // Padding is left out of the dump: the rows start at the padded stride, but just
        // lengths[b] of them are written.
        const int64_t shape[2] = {lengths[size_t(b)], de};
        vocrin::debug::dump_host_f32(name, plain.data() + size_t(b) * size_t(T_enc) * size_t(de),
                                     int64_t(lengths[size_t(b)]) * de, shape, 2, "decoder.enc_out");
      }
    }
  }
  return vocrin::batch::collect_results(
      s, B, s->encoder_out.data(), size_t(T_enc) * size_t(d), encoder_us, features_us,
      [&](int32_t b, const float* rows) {
        // Decoding stops at the utterance's real length, so padded frames can't add tokens.
        return decode_and_build(s, m, params, rows, lengths[size_t(b)], d, b, dump_name);
      });
}

}  // namespace vocrin::parakeet
