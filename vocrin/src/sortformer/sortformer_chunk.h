#pragma once
// One chunk of the chunked pass: the pre-encode of the chunk's mel frames, then [speaker cache |
// FIFO | chunk] scaled by sqrt(D) through the conformer blocks and the head, in one graph. The graph
// and its allocation are kept while the next chunk has the same shapes.
#include <ggml-backend.h>
#include <ggml.h>

#include <string>
#include <vector>

#include "core/graph/blocks/conformer_weights.h"
#include "sortformer/sortformer.h"

namespace vocrin::sortformer {

class ChunkStep {
 public:
  // `sched` is used by this step alone while it lives: a kept graph stays allocated in it.
  // max_rows > 0: the relative positions of up to that many rows of [cache | FIFO | chunk] are
  // projected once for every block and kept (more rows project them again); 0: every chunk's
  // graph projects its own.
  ChunkStep(const Hparams& hp, const vocrin::conformer::EncoderHParams& enc, const DiarizerWeights& w,
            const std::string& backend, ggml_backend_sched_t sched, int n_threads, int max_rows = 0);
  ~ChunkStep();
  ChunkStep(const ChunkStep&) = delete;
  ChunkStep& operator=(const ChunkStep&) = delete;

  // The chunk `b` of mel-major `features` (n_mels rows of n_frames) behind st's cache and FIFO,
  // which are left as they are. *rows: the chunk's pre-encoded frames less b.drop, in
  // st->chunk_emb (D each), with st->step_probs holding S probabilities for each row of
  // [cache | FIFO | chunk]; 0 when the drop takes the whole chunk (nothing is computed then).
  // A chunk shorter than its trims: VOCRIN_STATUS_BACKEND_ERROR.
  vocrin_status run(StreamState* st, const float* features, int n_mels, int n_frames, const ChunkBounds& b, int* rows);

  // The next chunk builds and allocates its graph anew (the projected positions stay).
  void forget_graph() { drop_graph(); }
  // Every graph built since the step was made (a kept graph is not built again).
  int graphs_built() const { return built_; }
  // The last chunk's times: building its graph, allocating it, uploading, computing and reading back.
  struct Times {
    double build_ms = 0, alloc_ms = 0, compute_ms = 0;
  };
  const Times& last_times() const { return times_; }
  // The last chunk's graph and its pre-encode output (for profiling); null before the first.
  ggml_cgraph* graph() const;
  ggml_tensor* pre_encoded() const;

 private:
  struct Graph;
  vocrin_status build(int T, int drop, int cached_rows, int n_mels);
  void drop_graph();
  vocrin_status project_positions(StreamState* st, int rows);
  void drop_positions();

  const Hparams& hp_;
  const vocrin::conformer::EncoderHParams& enc_;
  const DiarizerWeights& w_;
  ggml_backend_sched_t sched_;
  int threads_;
  conformer::PreEncodeWeights pre_w_;
  conformer::PreEncodeOptions pre_opt_;
  conformer::Config cfg_;
  Graph* g_ = nullptr;
  int pos_rows_ = -1;  // the rows the host position table was filled for
  int position_hint_ = 0;
  ggml_context* positions_ctx_ = nullptr;
  ggml_backend_buffer_t positions_buffer_ = nullptr;
  std::vector<ggml_tensor*> positions_;  // per block [D, 2 position_rows_ - 1]
  int position_rows_ = 0;
  int built_ = 0;
  Times times_;
};

// The whole recording (mel-major, n_mels rows of n_frames) through the encoder and the head in one
// graph of `ctx`, as one chunk with nothing cached: for the dumps.
struct WholeForward {
  ggml_cgraph* graph = nullptr;
  ggml_tensor *mel = nullptr, *pos = nullptr, *enc = nullptr, *proj = nullptr, *tf = nullptr, *probs = nullptr;
};
vocrin_status build_whole_forward(ggml_context* ctx, const Diarizer& d, const std::string& backend, int n_frames,
                                  WholeForward* out);

// The most rows of [cache | FIFO | chunk] a pass with `c` gives a chunk.
int max_chunk_rows(const StreamConfig& c, int sub);
// The conformer blocks' configuration the chunked pass uses on `backend`.
conformer::Config chunk_conformer_config(const vocrin::conformer::EncoderHParams& enc, const std::string& backend);
// The pointwise convolutions made matrices and every product's weights packed now, by a chunk
// graph built and dropped (after the batch norm is folded), rather than in the first chunk.
void pack_chunk_weights(Diarizer* d, const std::string& backend);

}  // namespace vocrin::sortformer
