// The Parakeet encoder graph over a whole utterance (or a padded batch): pre-encode, scaling,
// frame gather and speaker kernels, the conformer blocks and the prompt MLP.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/backend_select.h"
#include "core/debug_dump.h"
#include "core/graph/blocks/conformer_weights.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/tap.h"
#include "core/logging.h"
#include "parakeet/parakeet_family.h"

namespace vocrin::parakeet {
namespace {

// Convolution choices shared by both graph builders, which copy them into the pre-encoder options
// and the block config. conv_options never touches direct_conv0, so it keeps its default of true
// on every backend.
struct ConvOptions {
  bool direct_pw = false, direct_conv0 = true, direct_dw = false, direct_pre_dw = false, causal = false, row_dw = false;
};

// A null string counts as not containing the part, so a null backend name is treated as non-Metal.
bool contains(const char* s, const char* part) { return s != nullptr && std::strstr(s, part) != nullptr; }

ConvOptions conv_options(const char* backend_name, const ParakeetHParams& hp) {
  ConvOptions o;
  o.direct_pw = vocrin::use_direct_pointwise_conv(backend_name);
  o.direct_dw = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", true);
  o.row_dw = vocrin::use_row_depthwise(backend_name);
  const bool metal = contains(backend_name, "Metal") || contains(backend_name, "metal");
  // Same variable pair as direct_dw, but the last argument differs: the blocks pass true on every
  // backend, the pre-encoder passes false on Metal.
  o.direct_pre_dw = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", !metal);
  // Only plain chunked_limited gives causal pre-encoder convolutions; chunked_limited_with_rc does
  // not, even when a window later makes its attention chunked.
  o.causal = hp.att_context_style == AttContextStyle::chunked_limited;
  return o;
}

// Hands its argument back so that marking a tensor for the dump can sit inside an assignment.
ggml_tensor* kept(ggml_tensor* t) {
  vocrin::debug::keep_for_dump(t);
  return t;
}

// K(z) = W3 ReLU(W0 z + b0) + b3.
ggml_tensor* kernel(ggml_context* ctx, ggml_tensor* z, ggml_tensor* w0, ggml_tensor* b0, ggml_tensor* w3,
                    ggml_tensor* b3) {
  return vocrin::graph::linear(ctx, ggml_relu(ctx, vocrin::graph::linear(ctx, z, w0, b0)), w3, b3);
}

// The prompt MLP over [x | one-hot prompt] ([P, T, B], made here) as the graph's output; false
// (logged with `who`, no graph) when the input cannot be made.
bool add_prompt(ggml_context* ctx, ParakeetEncoderGraph* out, const ParakeetWeights& w, const ParakeetHParams& hp,
                ggml_tensor* x, int64_t T, int B, const char* who) {
  // x stops being the last tensor once the MLP follows it. Marking it as an output keeps the graph
  // allocator from reusing its memory, so enc_final can still be read after the compute.
  ggml_set_output(x);
  out->prompt_one_hot_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1);
  if (out->prompt_one_hot_in == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "%s: failed to allocate prompt.one_hot.in tensor", who);
    // The streaming builder has already created its graph when it calls this, so the pointer must
    // be cleared for a caller to see the failure. In the whole-utterance builder the graph does
    // not exist yet.
    out->graph = nullptr;
    return false;
  }
  ggml_set_name(out->prompt_one_hot_in, "prompt.one_hot.in");
  ggml_set_input(out->prompt_one_hot_in);
  // Joins along the feature axis, so T and B of both tensors must match. With 1024 features and
  // 128 prompts each frame becomes 1152 values wide, which is the input width prompt_w0 has to
  // accept.
  ggml_tensor* cat = ggml_concat(ctx, x, out->prompt_one_hot_in, 0);
  ggml_tensor* h = ggml_relu(ctx, vocrin::graph::linear(ctx, cat, w.prompt_w0, w.prompt_b0));
  ggml_tensor* y = vocrin::graph::linear(ctx, h, w.prompt_w2, w.prompt_b2);
  ggml_set_name(y, "enc.prompted");
  out->prompted = y;
  out->final_out = y;
  return true;
}

}  // namespace

// Runs while the first conformer block is being built, through the Tap set up in
// build_encoder_graph; bundle is that call's ParakeetEncoderGraph. Each known stage fills one
// block0 slot and gets a name such as enc.block.0.after_ff1. A stage that is not listed leaves the
// tensor unnamed and unkept.
void block0_stage_hook(void* bundle, const char* stage, ggml_tensor* t) {
  auto* g = static_cast<ParakeetEncoderGraph*>(bundle);
  if (g == nullptr || t == nullptr || stage == nullptr) return;
  ggml_tensor** slot = nullptr;
  if (std::strcmp(stage, "after_ff1") == 0) slot = &g->block0_ff1;
  else if (std::strcmp(stage, "after_attn") == 0) slot = &g->block0_attn;
  else if (std::strcmp(stage, "after_conv") == 0) slot = &g->block0_conv;
  else if (std::strcmp(stage, "after_ff2") == 0) slot = &g->block0_ff2;
  else if (std::strcmp(stage, "out") == 0) slot = &g->block0_out;
  if (slot == nullptr) return;
  char name[64];
  std::snprintf(name, sizeof name, "enc.block.0.%s", stage);
  ggml_set_name(t, name);
  *slot = t;
  vocrin::debug::keep_for_dump(t);
}

// Adds the layer 0 speaker kernels to x as residuals and returns the new tensor. Kernels are
// chained: each one reads the x that the previous one has already changed, so their order in the
// vector affects the result. Entries for other layers or without w0 are skipped, and with enabled
// false no node is added.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernel>& kernels,
                                    bool enabled, ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!enabled) return x;
  for (const SpeakerKernel& k : kernels) {
    if (k.layer != 0 || k.w0 == nullptr) continue;
    // Without masks every frame counts as speaker and none as background, which equals a speaker
    // mask of ones and a background mask of zeros.
    if (spk_mask == nullptr) {
      x = ggml_add(ctx, x, kernel(ctx, x, k.w0, k.b0, k.w3, k.b3));
      if (k.background && k.bg_w0 != nullptr) {
        // The background kernel of a zero input: W3 ReLU(b0) + b3, the same for every frame.
        ggml_tensor* z = ggml_reshape_2d(ctx, ggml_relu(ctx, k.bg_b0), k.bg_b0->ne[0], 1);
        // The sum is a single column, and ggml_add repeats it over all frames of x.
        x = ggml_add(ctx, x, vocrin::graph::linear(ctx, z, k.bg_w3, k.bg_b3));
      }
      continue;
    }
    // The [1, T] mask spreads over the feature axis and scales the kernel's input, not its output.
    // A frame with mask 0 therefore still receives W3 ReLU(b0) + b3. The background kernel below
    // reads x after this addition.
    x = ggml_add(ctx, x, kernel(ctx, ggml_mul(ctx, x, spk_mask), k.w0, k.b0, k.w3, k.b3));
    if (bg_mask != nullptr && k.background && k.bg_w0 != nullptr)
      x = ggml_add(ctx, x, kernel(ctx, ggml_mul(ctx, x, bg_mask), k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3));
  }
  return x;
}

// Builds the graph in ctx and records its inputs and taps in out. The graph is created last, so an
// early return leaves out->graph as the reset at the top made it, though mel_in and other fields
// may already be set. Callers should judge success by graph alone.
void build_encoder_graph(ParakeetEncoderGraph* out, ggml_context* ctx, const ParakeetWeights& w,
                         const ParakeetHParams& hp, int n_mel_frames, int32_t kv_choice, const char* backend_name,
                         const EncoderWindow* window, int batch, uint64_t flags) {
  if (out == nullptr) return;
  const ConvOptions opt = conv_options(backend_name, hp);
  *out = ParakeetEncoderGraph{};
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return;
  }
  // The mel axis must divide evenly by 8: 80 bins pass, 84 are rejected.
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
    return;
  }
  // Zero, one and negative batch sizes all mean a single utterance.
  const int B = batch < 2 ? 1 : batch;
  // flags is packed: a nonzero low byte asks for batch padding masks, bits 8 to 15 hold mt_mode,
  // and the upper 32 bits hold K. For example 0x0000002500000100 gives no masks, mt_mode 1 and K =
  // 37. Padding masks need B > 1 and mt_mode needs B == 1, so the two never meet in one graph.
  const bool batched_masks = (flags & 0xFF) != 0 && B > 1;
  const int mt_mode = B == 1 ? int((flags >> 8) & 0xFF) : 0;
  const int64_t K = int64_t(uint32_t(flags >> 32));
  const int64_t d = hp.d_model;

  out->mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B);
  if (out->mel_in == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return;
  }
  ggml_set_name(out->mel_in, "mel.in");
  ggml_set_input(out->mel_in);
  kept(out->mel_in);

  const conformer::PreEncodeWeights pw = conformer::pre_encode_weights(w);
  conformer::PreEncodeOptions po;
  po.pw_direct = opt.direct_pw;
  po.conv0_direct = opt.direct_conv0;
  po.dw_direct = opt.direct_pre_dw;
  po.causal = opt.causal;
  po.row_dw = opt.row_dw;
  conformer::PreEncodeMasks masks;
  ggml_tensor* x =
      conformer::pre_encode(ctx, pw, out->mel_in, po, "enc.pre_encode", "parakeet", batched_masks ? &masks : nullptr);
  if (x == nullptr) return;
  out->valid_mask_s1 = masks.valid_mask_s1, out->valid_mask_s2 = masks.valid_mask_s2;
  out->valid_mask_s3 = masks.valid_mask_s3;
  out->pre_encode_out = kept(x);

  // Scaling comes after pre_encode_out is recorded, so that tap holds unscaled values while the
  // speaker kernels and blocks see scaled ones. With d = 1024 the factor is 32.
  if (hp.xscaling) {
    x = ggml_scale(ctx, x, std::sqrt(float(d)));
    ggml_set_name(x, "enc.pre_encode.xscaled");
  }
  // Keeps only the K frames whose indices the caller writes to mt_keep.in, in that order.
  // ggml_get_rows selects along the second axis, hence the flattening to [d, T] and the reshape
  // back. Every index must be below the frame count before the gather. With K = 0 the gather is
  // skipped, but the speaker masks below are still made.
  if (mt_mode == 1 && K > 0) {
    out->keep_in = vocrin::graph::input(ctx, GGML_TYPE_I32, K, 1, 1, 1, "mt_keep.in");
    x = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), ggml_reshape_1d(ctx, out->keep_in, K));
    x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    ggml_set_name(x, "enc.pre_encode.mt_gathered");
  }
  // Read after the gather, because all later masks and position inputs are sized by the frames
  // that remain: 50 frames gathered to 37 give T = 37.
  const int64_t T = x->ne[1];
  if (hp.spk_kernels_enabled) {
    if (mt_mode != 0) {
      out->spk_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "spk_mask.in");
      out->bg_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w.spk_kernels, true, out->spk_mask_in, out->bg_mask_in);
    ggml_set_name(x, "enc.pre_encode.spk_injected");
  }

  // The right-context style is chunked only when a window is given; otherwise it falls through to
  // the banded or full case.
  const bool chunked = hp.att_context_style == AttContextStyle::chunked_limited ||
                       (hp.att_context_style == AttContextStyle::chunked_limited_with_rc && window != nullptr);
  const bool banded = !chunked && hp.att_context_left >= 0 && hp.att_context_right >= 0;
  // Number of relative positions. A band of 70 left and 13 right needs 84; full attention over T =
  // 50 frames needs 99, for offsets from -49 to 49. A negative context on either side means no
  // band, and chunked attention also uses the full length.
  const int64_t L = banded ? int64_t(hp.att_context_left) + hp.att_context_right + 1 : 2 * T - 1;
  out->pos_emb_in = vocrin::graph::input(ctx, GGML_TYPE_F32, d, L, 1, 1, "pos_emb.in");
  if (chunked) out->chunked_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, T, T, 1, 1, "attn.chunked_mask.in");
  // The batch sits on a different axis in each mask: the fourth for attention, the third for
  // convolution.
  if (batched_masks) {
    out->attn_pad_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
    out->conv_pad_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
  } else if (B == 1 && window != nullptr && window->valid_frames >= 0 && window->valid_frames < T) {
    // A single utterance needs this mask only when the window marks some trailing frames as
    // invalid. valid_frames is compared with T, so it counts encoder frames, and a negative value
    // means no limit.
    out->conv_pad_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in");
  }

  conformer::Config cfg;
  cfg.d_model = hp.d_model;
  cfg.n_heads = hp.n_heads;
  cfg.kernel = hp.conv_kernel;
  cfg.kv_type = kv_choice;
  bool flash = true, unused = true;
  // The call takes two flags by reference, and only the first matters here.
  vocrin::apply_flash_env(flash, unused);
  cfg.use_flash = flash;
  cfg.direct_pw = opt.direct_pw;
  cfg.direct_dw = opt.direct_dw;
  cfg.row_dw = opt.row_dw;
  cfg.att_left = hp.att_context_left;
  cfg.att_right = hp.att_context_right;
  cfg.mask_mode = chunked ? 1 : 0;
  cfg.att_mask = out->chunked_mask_in;
  cfg.pad_mask = out->attn_pad_mask_in;
  cfg.conv_pad_left = hp.conv_context_left;
  cfg.conv_pad_right = hp.conv_context_right;
  cfg.conv_valid_mask = out->conv_pad_mask_in;
  cfg.conv_norm_kind = hp.conv_norm_type == ConvNormType::layer_norm ? 1 : 0;
  cfg.project = vocrin::graph::utterance_linear(B);

  // The hook writes into out while block 0 is built, so out must stay at the same address until
  // then. keep is false because the hook itself marks the tensors for the dump.
  vocrin::graph::Tap hook;
  hook.fn = &block0_stage_hook;
  hook.user = out;
  hook.keep = false;
  // For 17 layers these are 8 and 16. The i > 0 tests below leave layer 0 to the hook, so a
  // one-layer model sets neither mid_out nor last_out, and with two layers both point to the same
  // tensor.
  out->mid_index = hp.n_layers / 2;
  out->last_index = hp.n_layers - 1;
  // Stops at the shorter of n_layers and the loaded blocks, whereas the streaming builder refuses
  // a model with too few blocks.
  for (int i = 0; i < hp.n_layers && size_t(i) < w.blocks.size(); ++i) {
    const conformer::LayerWeights lw = conformer::layer_weights(w.blocks[size_t(i)]);
    x = conformer::block(ctx, x, out->pos_emb_in, lw, cfg, i == 0 ? hook : vocrin::graph::Tap{nullptr, nullptr, false, {}});
    if (x == nullptr) {
      *out = ParakeetEncoderGraph{};
      return;
    }
    out->block_outs.push_back(x);
    if (i > 0 && i == out->mid_index) out->mid_out = kept(x);
    if (i > 0 && i == out->last_index) out->last_out = kept(x);
  }
  ggml_set_name(x, "enc.final");
  out->enc_final = kept(x);
  out->final_out = x;

  if (hp.prompt_enabled && !add_prompt(ctx, out, w, hp, x, T, B, "parakeet encoder")) return;
  ggml_set_output(out->final_out);
  out->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (out->graph == nullptr) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return;
  }
  ggml_build_forward_expand(out->graph, out->final_out);
  if (hp.prompt_enabled) ggml_build_forward_expand(out->graph, out->enc_final);
}

// Builds the graph for one chunk. The caller supplies per-layer cache inputs in io, and the
// updated caches come back through the out vectors of io. Unlike the whole-utterance builder, it
// creates the graph before the blocks, so every later failure has to clear out->graph or reset
// out.
void build_stream_encoder_graph(ParakeetEncoderGraph* out, ggml_context* ctx, const ParakeetWeights& w,
                                const ParakeetHParams& hp, int n_mel_chunk_frames, int drop_extra, EncoderCacheIO* io,
                                int32_t kv_choice, const char* backend_name, bool masks,
                                const PreEncodeStages* held, bool flush, PreEncodeStep* pre) {
  if (out == nullptr) return;
  const ConvOptions opt = conv_options(backend_name, hp);
  *out = ParakeetEncoderGraph{};
  if (ctx == nullptr || n_mel_chunk_frames < 1) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
               static_cast<void*>(ctx), n_mel_chunk_frames);
    return;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return;
  }
  if (hp.att_context_style != AttContextStyle::chunked_limited) {
    log_printf(VOCRIN_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return;
  }
  // Clamping first keeps a negative layer count from turning into a huge size_t.
  const size_t n_layers = size_t(std::max(hp.n_layers, 0));
  // An empty model is refused because the first cache entry is read below for its sizes. The null
  // test on io must stay first, since the other tests dereference it.
  if (io == nullptr || io->channel_in.size() != n_layers || io->time_in.size() != n_layers || n_layers == 0 ||
      w.blocks.size() < n_layers) {
    log_printf(VOCRIN_LOG_ERROR,
               "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
               "time=%zu)",
               hp.n_layers, io != nullptr ? io->channel_in.size() : size_t(0),
               io != nullptr ? io->time_in.size() : size_t(0));
    return;
  }
  const int64_t d = hp.d_model;
  ggml_tensor* x = nullptr;
  // With held stages the pre-encoder continues from its own saved state, and nothing is trimmed
  // from its result. Both pointers are needed; with only one of them the plain pre-encoder runs.
  if (held != nullptr && pre != nullptr) {
    x = build_pre_encode_step(ctx, w, hp, n_mel_chunk_frames, *held, flush, pre);
    if (x == nullptr) return;
    out->mel_in = pre->mel_in;
    out->pre_encode_out = kept(x);
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(float(d)));
    drop_extra = 0;
  } else {
    out->mel_in = vocrin::graph::input(ctx, GGML_TYPE_F32, n_mel_chunk_frames, hp.num_mels, 1, 1, "stream.mel.in");
    const conformer::PreEncodeWeights pw = conformer::pre_encode_weights(w);
    conformer::PreEncodeOptions po;
    po.pw_direct = opt.direct_pw;
    po.conv0_direct = opt.direct_conv0;
    po.dw_direct = opt.direct_pre_dw;
    po.causal = opt.causal;
    po.row_dw = opt.row_dw;
    x = conformer::pre_encode(ctx, pw, out->mel_in, po, "stream.enc.pre_encode", "parakeet stream", nullptr);
    if (x == nullptr) return;
    out->pre_encode_out = kept(x);
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(float(d)));
  }
  // Cuts the first drop_extra frames: with 5 frames and drop_extra 2, the view starts at frame 2
  // and has 3 left. ggml_cont copies the view into contiguous memory. At least one frame must
  // remain, so equality is already an error.
  if (drop_extra > 0) {
    const int64_t T_pre = x->ne[1];
    if (drop_extra >= T_pre) {
      log_printf(VOCRIN_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                 static_cast<long long>(T_pre));
      return;
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], T_pre - drop_extra, x->ne[2], x->nb[1], x->nb[2],
                                    size_t(drop_extra) * x->nb[1]));
  }
  const int64_t T = x->ne[1];
  if (hp.spk_kernels_enabled) {
    if (masks) {
      out->spk_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.spk_mask.in");
      out->bg_mask_in = vocrin::graph::input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "stream.bg_mask.in");
    }
    x = inject_speaker_kernels(ctx, x, w.spk_kernels, true, out->spk_mask_in, out->bg_mask_in);
  }
  // Key/value caching needs both input lists complete and no dump running; otherwise the channel
  // cache is written instead. channel_in is required in either mode, since it gives Tc and is
  // passed to every block.
  const bool kv_mode = !vocrin::debug::dump_active() && io->k_in.size() == n_layers && io->v_in.size() == n_layers;
  const int64_t Tc = io->channel_in[0]->ne[1];
  // Queries cover the T new frames, keys and values the cached frames as well. With Tc = 70 and T
  // = 2, T_kv is 72 and L is 73. Tc comes from layer 0, so all layers must share that cache
  // length.
  const int64_t T_kv = Tc + T, L = T + T_kv - 1;
  // Ready-made position projections fit only this exact L. When they match, no pos_emb input
  // exists and the caller has nothing to fill; a chunk of another length falls back to the input.
  const bool cached_pos = io->pos_proj_len == L && io->pos_proj.size() == n_layers;
  if (!cached_pos) out->pos_emb_in = vocrin::graph::input(ctx, GGML_TYPE_F32, d, L, 1, 1, "stream.pos_emb.in");
  out->chunked_mask_in =
      vocrin::graph::input(ctx, GGML_TYPE_F32, T_kv, T, 1, 1, "stream.attn.chunked_mask.in");
  // Has to exist before the blocks, because each block config carries the graph pointer.
  out->graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (out->graph == nullptr) return;
  // Only tensors expanded into the graph are computed. The state for the next chunk is expanded
  // explicitly here, so it does not depend on being an ancestor of final_out.
  if (held != nullptr && pre != nullptr)
    for (ggml_tensor* t : pre->held_out) ggml_build_forward_expand(out->graph, t);

  conformer::Config base;
  base.d_model = hp.d_model;
  base.n_heads = hp.n_heads;
  base.kernel = hp.conv_kernel;
  base.kv_type = kv_choice;
  bool flash = true, unused = true;
  vocrin::apply_flash_env(flash, unused);
  base.use_flash = flash;
  base.direct_pw = opt.direct_pw;
  base.direct_dw = opt.direct_dw;
  base.row_dw = opt.row_dw;
  // No band limits here: the chunked mask alone decides which frames a query may see.
  base.att_left = -1;
  base.att_right = -1;
  base.mask_mode = 1;
  base.att_mask = out->chunked_mask_in;
  base.conv_pad_left = hp.conv_context_left;
  base.conv_pad_right = hp.conv_context_right;
  base.conv_norm_kind = hp.conv_norm_type == ConvNormType::layer_norm ? 1 : 0;
  // A chunk has few frames: the few-token kernels take what they win (F32 weights from two frames,
  // others from four; Q8_0 weights through integer dot products at any count), the stock product
  // the rest.
  base.project = vocrin::graph::chunk_linear;
  base.graph = out->graph;

  // Clears tensors left by an earlier build. After this one, either channel_out or the k_out and
  // v_out pair stays null, depending on kv_mode.
  io->channel_out.assign(n_layers, nullptr);
  io->time_out.assign(n_layers, nullptr);
  io->k_out.assign(n_layers, nullptr);
  io->v_out.assign(n_layers, nullptr);
  const int64_t k1 = io->time_in[0]->ne[0];
  char name[64];
  auto output = [&](int64_t ne0, int64_t ne1, const char* fmt, size_t i) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    if (t == nullptr) return t;
    std::snprintf(name, sizeof name, fmt, int(i));
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
  };
  // Uses the caller's tensor as the cache destination when the list has one entry per layer and
  // the first two dimensions match; otherwise creates a new named graph output. A wrong shape is
  // therefore not an error, and callers must read the result from the out vectors rather than
  // assume their own tensor was used.
  auto target = [&](const std::vector<ggml_tensor*>& to, int64_t ne0, int64_t ne1, const char* fmt, size_t i) {
    if (to.size() == n_layers && to[i] != nullptr && to[i]->ne[0] == ne0 && to[i]->ne[1] == ne1) return to[i];
    return output(ne0, ne1, fmt, i);
  };
  for (size_t i = 0; i < n_layers; ++i) {
    ggml_tensor* tm = target(io->time_to, k1, d, "stream.cache_tm_out.%d", i);
    // The graph already exists, so it is cleared to report the failure.
    if (tm == nullptr) return void(out->graph = nullptr);
    io->time_out[i] = tm;
    conformer::Config cfg = base;
    cfg.att_cache = io->channel_in[i];
    cfg.conv_cache = io->time_in[i];
    cfg.conv_cache_out = tm;
    if (kv_mode) {
      // Output caches again hold Tc frames, the cached length read from channel_in, so the cache
      // does not grow from chunk to chunk.
      io->k_out[i] = target(io->k_to, d, Tc, "stream.cache_k_out.%d", i);
      io->v_out[i] = target(io->v_to, d, Tc, "stream.cache_v_out.%d", i);
      if (io->k_out[i] == nullptr || io->v_out[i] == nullptr) return void(out->graph = nullptr);
      cfg.k_cache = io->k_in[i], cfg.v_cache = io->v_in[i];
      cfg.k_cache_out = io->k_out[i], cfg.v_cache_out = io->v_out[i];
    } else {
      io->channel_out[i] = target(io->channel_to, d, Tc, "stream.cache_ch_out.%d", i);
      if (io->channel_out[i] == nullptr) return void(out->graph = nullptr);
      cfg.att_cache_out = io->channel_out[i];
    }
    if (cached_pos) cfg.pos_proj = io->pos_proj[i];
    x = conformer::block(ctx, x, out->pos_emb_in, conformer::layer_weights(w.blocks[i]), cfg);
    if (x == nullptr) {
      *out = ParakeetEncoderGraph{};
      return;
    }
    out->block_outs.push_back(x);
  }
  ggml_set_name(x, "enc.final");
  out->enc_final = kept(x);
  out->final_out = x;
  if (hp.prompt_enabled && !add_prompt(ctx, out, w, hp, x, T, 1, "parakeet streaming encoder")) return;
  ggml_set_output(out->final_out);
  ggml_build_forward_expand(out->graph, out->final_out);
  if (hp.prompt_enabled) ggml_build_forward_expand(out->graph, out->enc_final);
}

}  // namespace vocrin::parakeet
