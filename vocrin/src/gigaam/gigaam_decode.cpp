// GigaAM's heads on the host: greedy CTC over per-frame log-probabilities, and the greedy
// transducer with a one-layer LSTM predictor that evaluates runs of blank frames 32 at a time.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/debug_dump.h"
#include "core/frame_result.h"
#include "core/logging.h"
#include "gigaam/gigaam.h"

namespace vocrin::gigaam {
namespace {

// A blank leaves the predictor state as it was, so one prediction serves up to 32 frames scored
// together. Frames after the first non-blank in a chunk are scored again with the new state.
constexpr int kChunk = 32;
// Bounds a frame whose best choice never turns blank: after ten tokens decoding moves on to the
// next frame.
constexpr int kMaxSymbolsPerFrame = 10;

// y[r] = (beta ? y[r] : 0) + sum_k w[r][k] x[k] for rows r of a row-major [rows, cols] matrix.
// Sixteen independent partial sums let the compiler keep the products in vector registers.
void gemv(const float* w, const float* x, int rows, int cols, float* y, bool beta) {
  constexpr int kLanes = 16;
  // With cols = 100 the lanes cover columns 0 to 95, and the scalar loop after them adds the
  // remaining 4.
  const int body = cols - cols % kLanes;
  for (int r = 0; r < rows; ++r) {
    const float* wr = w + size_t(r) * size_t(cols);
    float lane[kLanes] = {};
    for (int k = 0; k < body; k += kLanes)
      for (int j = 0; j < kLanes; ++j) lane[j] += wr[k + j] * x[k + j];
    float acc = 0.0f;
    for (int j = 0; j < kLanes; ++j) acc += lane[j];
    for (int k = body; k < cols; ++k) acc += wr[k] * x[k];
    // With beta set, y must already hold the term to add, which the callers use for the bias;
    // otherwise its old content is ignored.
    y[r] = beta ? y[r] + acc : acc;
  }
}

// c[m][n] = sum_k a[m][k] b[n][k]: a [M, K], b [N, K], c [M, N], all row-major.
void gemm_nt(const float* a, const float* b, int M, int N, int K, float* c) {
  // Rows of b are output units, the layout of the head's weights, so each frame in a needs just
  // one gemv and no transposed copy.
  for (int m = 0; m < M; ++m) gemv(b, a + size_t(m) * size_t(K), N, K, c + size_t(m) * size_t(N), false);
}

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// Ties go to the lowest index, because max_element returns the first maximum.
int argmax(const float* v, int n) {
  if (n < 2) return 0;
  return int(std::max_element(v, v + n) - v);
}

}  // namespace

// Works out all four gates in one pass over stacked matrices, then the new cell and hidden state.
// Both x and h have H values, and gates is scratch of 4 * H floats. The caller keeps h and c apart
// from h_out and c_out, so a step can still be dropped.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int H, float* h_out, float* c_out, float* gates) {
  std::copy(bias, bias + size_t(4) * size_t(H), gates);
  gemv(wx, x, 4 * H, H, gates, true);
  gemv(wh, h, 4 * H, H, gates, true);
  // The 4 * H rows of wx, wh and bias must be stacked in this order: input gate, forget gate,
  // candidate, output gate.
  const float *i = gates, *f = gates + H, *g = gates + 2 * H, *o = gates + 3 * H;
  for (int k = 0; k < H; ++k) {
    // h_out is computed from this new cell value, so the cell has to be written first.
    c_out[k] = sigmoid(f[k]) * c[k] + sigmoid(i[k]) * std::tanh(g[k]);
    h_out[k] = sigmoid(o[k]) * std::tanh(c_out[k]);
  }
}

// Scores every frame, turns the scores into log-probabilities, then collapses the best classes in
// one pass. ids and frames grow in step: frames[i] is the frame where ids[i] first appeared. Both
// are cleared before the checks, so a rejected call leaves them empty.
vocrin_status ctc_greedy(const HostHead& head, const Hparams& hp, const float* rows, int T, std::vector<int32_t>* ids,
                         std::vector<int32_t>* frames) {
  ids->clear();
  frames->clear();
  const int d = hp.d_model, C = hp.head_num_classes;
  if (rows == nullptr || T < 1 || d < 1 || C < 1) return VOCRIN_STATUS_INVALID_ARGUMENT;
  if (head.ctc_w.size() != size_t(d) * size_t(C) || head.ctc_b.size() != size_t(C)) {
    log_printf(VOCRIN_LOG_ERROR,
               "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
               head.ctc_w.size(), d * C, head.ctc_b.size(), C);
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  }
  std::vector<float> logits(size_t(T) * size_t(C));
  for (int t = 0; t < T; ++t) {
    float* l = logits.data() + size_t(t) * size_t(C);
    std::copy(head.ctc_b.begin(), head.ctc_b.end(), l);
    gemv(head.ctc_w.data(), rows + size_t(t) * size_t(d), C, d, l, true);
  }
  const int64_t dims[2] = {C, T};
  if (vocrin::debug::dump_active())
    vocrin::debug::dump_host_f32("ctc.logits.raw", logits.data(), int64_t(logits.size()), dims, 2,
                                 "decoder.ctc.logits_raw");
  for (int t = 0; t < T; ++t) {
    float* l = logits.data() + size_t(t) * size_t(C);
    // Taking out the maximum keeps every exponent at or below zero, so exp cannot overflow: logits
    // 1000 and 999 are summed as 1 + e^-1, and the 1000 is added back to the logarithm.
    const float m = *std::max_element(l, l + C);
    double s = 0.0;
    for (int k = 0; k < C; ++k) s += std::exp(double(l[k] - m));
    const float lse = m + float(std::log(s));
    for (int k = 0; k < C; ++k) l[k] -= lse;
  }
  if (vocrin::debug::dump_active())
    vocrin::debug::dump_host_f32("ctc.log_probs", logits.data(), int64_t(logits.size()), dims, 2,
                                 "decoder.ctc.log_probs");
  // The blank is the last class, so token ids run from 0 to C - 2.
  const int blank = C - 1;
  int prev = -1;
  for (int t = 0; t < T; ++t) {
    const int c = C == 1 ? blank : argmax(logits.data() + size_t(t) * size_t(C), C);
    if (c != prev && c != blank) {
      ids->push_back(c);
      frames->push_back(t);
    }
    // Blanks update prev too, which lets a token repeat after one. With blank = 4, the classes 2 2
    // 4 2 give ids 2 2 at frames 0 and 3.
    prev = c;
  }
  return VOCRIN_STATUS_OK;
}

// Greedy search over frames and tokens. h and c hold the state after the last emitted token; h2,
// c2 and g hold the prediction made from it, and become the state only when a token is emitted. L
// caps the tokens per frame, and a value below 1 removes the cap.
vocrin_status rnnt_greedy(const HostHead& head, const Hparams& hp, const float* rows, int T, int L,
                          std::vector<int32_t>* ids, std::vector<int32_t>* frames) {
  ids->clear();
  frames->clear();
  // No frames is a valid empty result here, whereas ctc_greedy rejects it.
  if (rows == nullptr || T < 1) return VOCRIN_STATUS_OK;
  const int d = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, K = hp.joint_num_classes, blank = K - 1;
  if (head.wx.empty() || head.embed.size() != size_t(hp.pred_vocab) * size_t(H) ||
      head.joint_enc_w.size() != size_t(J) * size_t(d) || head.joint_out_w.size() != size_t(K) * size_t(J))
    return VOCRIN_STATUS_INVALID_ARGUMENT;
  const float *wx = head.wx[0].data(), *wh = head.wh[0].data(), *bias = head.bias[0].data();
  // Encoder half of the joint for every frame.
  std::vector<float> P(size_t(T) * size_t(J));
  // This half does not depend on the tokens, so it is computed once for all frames and reused each
  // time a frame is scored again.
  gemm_nt(rows, head.joint_enc_w.data(), T, J, d, P.data());
  for (int t = 0; t < T; ++t)
    for (int j = 0; j < J; ++j) P[size_t(t) * size_t(J) + size_t(j)] += head.joint_enc_b[size_t(j)];

  const size_t Hn = static_cast<size_t>(H), Jn = static_cast<size_t>(J), Kn = static_cast<size_t>(K);
  std::vector<float> h(Hn, 0.0f), c(Hn, 0.0f), h2(Hn, 0.0f), c2(Hn, 0.0f), gates(4 * Hn, 0.0f);
  std::vector<float> zeros(Hn, 0.0f), g(Jn, 0.0f), hidden(kChunk * Jn, 0.0f), logits(kChunk * Kn, 0.0f);
  // Advances the LSTM from the committed state into h2 and c2 and leaves the predictor half of the
  // joint in g. A negative token means nothing has been emitted yet and feeds zeros instead of an
  // embedding.
  auto predict = [&](int token) {
    const float* in = token < 0 ? zeros.data() : head.embed.data() + size_t(token) * size_t(H);
    lstm_step(in, h.data(), c.data(), wx, wh, bias, H, h2.data(), c2.data(), gates.data());
    std::copy(head.joint_pred_b.begin(), head.joint_pred_b.end(), g.begin());
    gemv(head.joint_pred_w.data(), h2.data(), J, H, g.data(), true);
  };
  // Picks the best class for n frames from t0, all against the current g. n must not exceed
  // kChunk, the size of the hidden and logits buffers.
  auto choose = [&](int n, int t0, int* choice) {
    for (int j = 0; j < n; ++j) {
      const float* p = P.data() + size_t(t0 + j) * size_t(J);
      float* hj = hidden.data() + size_t(j) * size_t(J);
      for (int u = 0; u < J; ++u) hj[u] = std::max(p[u] + g[size_t(u)], 0.0f);
    }
    gemm_nt(hidden.data(), head.joint_out_w.data(), n, K, J, logits.data());
    for (int j = 0; j < n; ++j) {
      float* l = logits.data() + size_t(j) * size_t(K);
      for (int k = 0; k < K; ++k) l[k] += head.joint_out_b[size_t(k)];
      choice[j] = K < 2 ? 0 : argmax(l, K);
    }
  };
  // True while g does not yet reflect the last emitted token; predict must then run before the
  // next choose.
  bool stale = true;
  int last = -1;
  int choice[kChunk];
  for (int t = 0; t < T;) {
    if (stale) predict(last);
    stale = false;
    const int n = std::min(T - t, kChunk);
    choose(n, t, choice);
    int first = 0;
    while (first < n && choice[first] == blank) ++first;
    // All blank: the state and g stay valid, so the next chunk needs no new prediction.
    if (first == n) {
      t += n;
      continue;
    }
    // Skips the leading blanks. With t = 64 and first = 5, the token belongs to frame 69.
    t += first;
    int k = choice[first];
    ids->push_back(k), frames->push_back(t);
    // Commits the step that led to this token. A blank never gets here, so its prediction is not
    // applied twice.
    h = h2, c = c2;
    last = k;
    int count = 1;
    stale = true;
    // Stays on the same frame until it yields a blank or reaches the cap; count starts at 1 for
    // the token found above.
    while (L < 1 || count < L) {
      predict(last);
      int next = 0;
      choose(1, t, &next);
      if (next == blank) {
        // g was just computed from the last token, so the next frame can use it as it is. Leaving
        // through the cap keeps stale true and forces a prediction first.
        stale = false;
        break;
      }
      ids->push_back(next), frames->push_back(t);
      h = h2, c = c2;
      last = next;
      ++count;
      stale = true;
    }
    ++t;
  }
  return VOCRIN_STATUS_OK;
}

// Runs the head the model has over T rows of d floats and stores the tokens in the session. A
// negative index marks a single run; in a batch it only names the dump, such as dec.enc_out.b2.
vocrin_status decode_utterance(vocrin_session* s, const GigaamModel& m, const float* rows, int T, int d, int index) {
  const int64_t t0 = ggml_time_us();
  const Hparams& hp = m.hparams;
  if (vocrin::debug::dump_active()) {
    const std::string name = index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(index);
    const int64_t dims[2] = {T, d};
    vocrin::debug::dump_host_f32(name.c_str(), rows, int64_t(T) * d, dims, 2, "decoder.enc_out");
  }
  std::vector<int32_t> ids, frames;
  const vocrin_status st = hp.head_kind == HeadKind::ctc
                               ? ctc_greedy(m.head, hp, rows, T, &ids, &frames)
                               : rnnt_greedy(m.head, hp, rows, T, kMaxSymbolsPerFrame, &ids, &frames);
  // On failure the session's result and decode time are left untouched.
  if (st != VOCRIN_STATUS_OK) return st;
  s->phase_us[2] = ggml_time_us() - t0;
  // A request for no timestamps gets tokens without times.
  const auto* gs = dynamic_cast<const GigaamSession*>(s);
  vocrin::set_frame_result(s, m.tok, ids, frames, gs == nullptr || gs->timed, frame_ms(hp));
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::gigaam
