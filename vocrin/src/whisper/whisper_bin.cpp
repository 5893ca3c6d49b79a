/*
 * Parses a little-endian binary model strictly front to back: magic, hyperparameters, mel
 * filterbank, vocabulary, then tensor records until end of file. Each section is range-checked
 * before its values size an allocation or drive a loop, and the first failure ends the parse.
 * Tensor payloads are skipped by seeking, leaving an offset and byte count per tensor in the
 * `BinModel`. A second pass reopens the file and uses such offsets and counts, passed in as slots,
 * to copy payloads into allocated ggml tensors.
 */
#include "whisper/whisper_bin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <ggml-backend.h>

#include "core/logging.h"

namespace vocrin::whisper_bin {
namespace {

constexpr const char* kWho = "whisper-bin";
constexpr int32_t kMaxTokenLength = 1024;
constexpr int32_t kMaxNameLength = 256;

// `unique_ptr` skips its deleter for a null pointer, so a failed `fopen` never reaches `fclose`.
// Owning the handle this way closes it on each early return.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Assembles the value byte by byte, so the result does not depend on host byte order: bytes 6c 6d
// 67 67 give 0x67676d6c. `*v` is left untouched on a short read.
bool read_u32(FILE* f, uint32_t* v) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

// Keeps the bit pattern, so ff ff ff ff becomes -1 and it is up to the callers' range checks to
// reject negative counts.
bool read_i32(FILE* f, int32_t* v) {
  uint32_t u = 0;
  if (!read_u32(f, &u)) return false;
  std::memcpy(v, &u, sizeof u);
  return true;
}

// Gate for the raw file value: it has to pass here before being cast to `ggml_type` and handed to
// ggml's size and name lookups.
bool known_ttype(int32_t t) {
  switch (t) {
    case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
    case GGML_TYPE_Q8_K: case GGML_TYPE_BF16:
      return true;
    default:
      return false;
  }
}

// Payload size from type and dimensions; 0 when the elements do not fill whole blocks.
// Saturates at UINT64_MAX so an absurd size can only fail the end-of-file test.
uint64_t payload_bytes(int32_t ttype, const int64_t ne[4]) {
  // Example: Q4_0 packs 32 elements into 18 bytes, so ne=[64,2,1,1] is 128 elements, 4 blocks, 72
  // bytes. With 100 elements the remainder is 4 and the result is 0. Dimensions are at least 1 by
  // now, so 0 is free to serve as the error value.
  const auto type = static_cast<ggml_type>(ttype);
  const int64_t b = ggml_blck_size(type);
  uint64_t n = 1;
  for (int i = 0; i < 4; ++i)
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(ne[i]), &n)) return UINT64_MAX;
  if (b <= 0 || n % static_cast<uint64_t>(b) != 0) return 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n / static_cast<uint64_t>(b), static_cast<uint64_t>(ggml_type_size(type)), &bytes))
    return UINT64_MAX;
  return bytes;
}


vocrin_status read_tensors(FILE* f, uint64_t file_size, BinModel* out) {
  for (;;) {
    uint8_t head[4];
    // Read raw rather than through `read_i32`, because the format has no tensor count: zero bytes
    // at end of file is the normal finish, while 1 to 3 bytes means a cut-off header.
    const size_t got = std::fread(head, 1, 4, f);
    if (got == 0 && std::feof(f)) {
      if (out->tensors.empty()) return load_error("%s: file declares no tensors", kWho);
      return VOCRIN_STATUS_OK;
    }
    TensorInfo info;
    int32_t name_len = 0;
    if (got != 4 || !read_i32(f, &name_len) || !read_i32(f, &info.ttype))
      return load_error("%s: truncated tensor header (after %zu tensors)", kWho, out->tensors.size());
    info.n_dims = int32_t(uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 |
                          uint32_t(head[3]) << 24);
    if (info.n_dims < 1 || info.n_dims > 4) return load_error("%s: tensor n_dims=%d out of range", kWho, info.n_dims);
    if (name_len < 1 || name_len > kMaxNameLength) return load_error("%s: tensor name_len=%d out of range", kWho, name_len);
    if (!known_ttype(info.ttype)) return load_error("%s: unknown ttype %d", kWho, info.ttype);
    // Dimensions beyond `n_dims` keep their default of 1, so the four-way product in
    // `payload_bytes` stays correct.
    for (int32_t i = 0; i < info.n_dims; ++i) {
      int32_t d = 0;
      if (!read_i32(f, &d)) return load_error("%s: truncated tensor dims", kWho);
      if (d < 1) return load_error("%s: tensor dim ne[%d]=%d non-positive", kWho, i, d);
      info.ne[i] = d;
    }
    info.name.resize(static_cast<size_t>(name_len));
    if (std::fread(info.name.data(), 1, info.name.size(), f) != info.name.size())
      return load_error("%s: truncated tensor name", kWho);
    info.nbytes = payload_bytes(info.ttype, info.ne);
    if (info.nbytes == 0)
      return load_error("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                  kWho, info.name.c_str(), ggml_type_name(static_cast<ggml_type>(info.ttype)),
                  static_cast<long long>(info.ne[0]), static_cast<long long>(info.ne[1]),
                  static_cast<long long>(info.ne[2]), static_cast<long long>(info.ne[3]));
    const off_t pos = ftello(f);
    info.offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
    // Subtracting avoids the overflow that offset + nbytes could hit with a saturated size. With a
    // 1000-byte file and offset 900, 100 bytes pass and 101 fail. The seek is reached only after
    // that test and skips the payload, landing on the next header or exactly at end of file.
    if (pos < 0 || info.nbytes > file_size - info.offset ||
        fseeko(f, static_cast<off_t>(info.offset + info.nbytes), SEEK_SET) != 0)
      return load_error("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated", kWho,
                  info.name.c_str(), static_cast<unsigned long long>(info.offset),
                  static_cast<unsigned long long>(info.nbytes));
    // Appended only after the bounds test, so each listed tensor has its payload inside the file
    // as measured at open.
    out->tensors.push_back(std::move(info));
  }
}

}  // namespace

bool check_geometry(const BinHparams& hp) {
  const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
  // The head counts are tested for > 0 ahead of the modulo; short-circuiting thereby prevents a
  // division by zero. `ftype` is reduced modulo 1000 first, so 2007 is judged as 7.
  return in(hp.n_vocab, 51864, 51866) && in(hp.n_audio_ctx, 1, 4096) && hp.n_audio_head > 0 &&
         hp.n_audio_state > 0 && hp.n_audio_state % hp.n_audio_head == 0 && in(hp.n_audio_layer, 1, 64) &&
         in(hp.n_text_ctx, 1, 4096) && hp.n_text_head > 0 && hp.n_text_state > 0 &&
         hp.n_text_state % hp.n_text_head == 0 && in(hp.n_text_layer, 1, 64) && (hp.n_mels == 80 || hp.n_mels == 128) &&
         in(hp.ftype % 1000, 0, 30);
}

vocrin_status read(const char* path, BinModel* out) {
  *out = BinModel{};
  if (path == nullptr) return VOCRIN_STATUS_INVALID_ARGUMENT;
  struct stat st {};
  // Only a missing path gets its own status; other `stat` failures fall through to `fopen`, which
  // reports them as load errors.
  if (::stat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return VOCRIN_STATUS_FILE_NOT_FOUND;
  out->path = path;
  File file(std::fopen(path, "rb"));
  if (!file) return load_error("%s: failed to open %s", kWho, path);
  FILE* f = file.get();
  if (fseeko(f, 0, SEEK_END) != 0) return load_error("%s: failed to open %s", kWho, path);
  const off_t end = ftello(f);
  if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) return load_error("%s: failed to open %s", kWho, path);
  const auto file_size = static_cast<uint64_t>(end);

  uint32_t magic = 0;
  if (!read_u32(f, &magic)) return load_error("%s: short read on magic", kWho);
  if (magic != kMagic)
    return load_error("%s: bad magic 0x%08x (expected 0x%08x for legacy ggml Whisper .bin)", kWho, magic, kMagic);

  // Array order is the on-disk order, so reordering entries would silently assign values to the
  // wrong fields.
  int32_t* fields[] = {&out->n_vocab,      &out->n_audio_ctx,  &out->n_audio_state, &out->n_audio_head,
                       &out->n_audio_layer, &out->n_text_ctx,  &out->n_text_state,  &out->n_text_head,
                       &out->n_text_layer,  &out->n_mels,      &out->ftype};
  for (int32_t* v : fields)
    if (!read_i32(f, v)) return load_error("%s: short read on hparams", kWho);
  if (!check_geometry(*out)) {
    log_printf(VOCRIN_LOG_ERROR,
               "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
               "n_vocab=%d) — refusing to load as Whisper",
               kWho, out->n_audio_layer, out->n_text_layer, out->n_mels, out->n_vocab);
    return VOCRIN_STATUS_UNSUPPORTED_ARCHITECTURE;
  }
  // Vocabulary 51864 gives false and 99 languages, 51865 gives true and 99, 51866 gives true and
  // 100.
  out->is_multilingual = out->n_vocab > 51864;
  out->num_languages = out->n_vocab - 51765 - (out->is_multilingual ? 1 : 0);

  if (!read_i32(f, &out->n_mel) || !read_i32(f, &out->n_fft)) return load_error("%s: short read on mel filter dims", kWho);
  if (out->n_mel != out->n_mels)
    return load_error("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kWho, out->n_mel, out->n_mels);
  if (out->n_mel < 1 || out->n_fft < 1)
    return load_error("%s: invalid mel filter dims n_mel=%d n_fft=%d", kWho, out->n_mel, out->n_fft);
  // Row length is fixed at `kFilterColumns`, so another width would misalign the filter values and
  // everything read after them.
  if (out->n_fft != kFilterColumns)
    return load_error("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                kWho, out->n_fft);
  const size_t n_filters = static_cast<size_t>(out->n_mel) * kFilterColumns;
  out->filters.resize(n_filters);
  for (size_t i = 0; i < n_filters; ++i) {
    uint32_t bits = 0;
    if (!read_u32(f, &bits)) return load_error("%s: short read on mel filterbank (%zu floats)", kWho, n_filters);
    std::memcpy(&out->filters[i], &bits, sizeof bits);
  }

  int32_t n_tokens = 0;
  if (!read_i32(f, &n_tokens)) return load_error("%s: short read on vocab count", kWho);
  // The count may differ from `n_vocab`, so `vocab.size()` need not equal it. The cap also bounds
  // the `reserve` below.
  if (n_tokens < 1 || n_tokens > out->n_vocab + 64)
    return load_error("%s: implausible vocab count %d (hparams n_vocab=%d)", kWho, n_tokens, out->n_vocab);
  out->vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!read_u32(f, &len)) return load_error("%s: short read on vocab token %d length", kWho, i);
    // Checked before the string is allocated; a zero length is accepted and stored as an empty
    // token.
    if (len > kMaxTokenLength) return load_error("%s: vocab token %d claims absurd length %u", kWho, i, len);
    std::string token(len, '\0');
    if (len > 0 && std::fread(token.data(), 1, len, f) != len)
      return load_error("%s: short read on vocab token %d body", kWho, i);
    out->vocab.push_back(std::move(token));
  }
  return read_tensors(f, file_size, out);
}

// Slots can come in any order since each one seeks to an absolute offset. A failure partway leaves
// earlier tensors already filled.
vocrin_status load_tensor_data(const char* path, const std::vector<StreamSlot>& slots, const char* who) {
  File file(path != nullptr ? std::fopen(path, "rb") : nullptr);
  if (!file) return load_error("%s: failed to reopen %s for tensor data", who, path != nullptr ? path : "(null)");
  std::vector<uint8_t> staging;
  for (const StreamSlot& s : slots) {
    if (s.dst == nullptr) return load_error("%s: stream slot has null dst tensor", who);
    const size_t n = ggml_nbytes(s.dst);
    // The destination's own size must match the file's, otherwise the read would stop short of the
    // payload or run into the next record.
    if (n != s.nbytes)
      return load_error("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", who, s.dst->name,
                  static_cast<unsigned long long>(s.nbytes), n);
    if (s.offset > static_cast<uint64_t>(INT64_MAX) || fseeko(file.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0)
      return load_error("%s: seek failed for tensor \"%s\"", who, s.dst->name);
    // Grows to the largest tensor seen and is reused, which works because
    // `ggml_backend_tensor_set` finishes with the data before returning. Going through it also
    // reaches tensors in device memory; their buffers must be allocated beforehand.
    if (staging.size() < n) staging.resize(n);
    if (std::fread(staging.data(), 1, n, file.get()) != n) return load_error("%s: short read for tensor \"%s\"", who, s.dst->name);
    ggml_backend_tensor_set(s.dst, staging.data(), 0, n);
  }
  return VOCRIN_STATUS_OK;
}

}  // namespace vocrin::whisper_bin
