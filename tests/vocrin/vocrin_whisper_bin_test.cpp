// The legacy Whisper .bin reader: a small valid file, every refusal, and the fuzz fixtures.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "whisper/whisper_bin.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

using vocrin::whisper_bin::BinModel;

// Writes the low byte first on any host, so 80 becomes 50 00 00 00. Going through uint32_t keeps
// the bits of a negative value and makes the shifts well defined.
void put_i32(std::string& s, int32_t v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// The payload size is set apart from ne and ttype, so a test can make the header promise more
// bytes than the file holds.
struct BinTensor {
  int32_t ttype = 0;
  std::vector<int32_t> ne;
  std::string name;
  size_t payload = 0;  // bytes written after the header
};

// A small file in the legacy layout; every field can be bent by a test.
struct BinFile {
  uint32_t magic = vocrin::whisper_bin::kMagic;
  // Same order as BinHparams. The tests bend hp[0] (vocabulary size) and hp[2] (a state width that
  // must divide by its head count); hp[9] is the mel count and must equal n_mel, and hp[10] is the
  // ftype.
  int32_t hp[11] = {51865, 8, 8, 2, 1, 8, 8, 2, 1, 80, 1};
  int32_t n_mel = 80, n_fft = 201;
  int32_t n_tokens = -1;  // -1: the size of vocab
  std::vector<std::string> vocab{"a", "", "bc"};
  // The payloads fit their headers: 8 floats of 4 bytes make 32, and 4 x 2 half floats of 2 bytes
  // make 16.
  std::vector<BinTensor> tensors{{0, {8}, "enc.ln.weight", 32}, {1, {4, 2}, "dec.w", 16}};

  // Writes the magic, 11 hparams, the filter sizes and filterbank, the vocabulary, then the
  // tensors up to the end of the file. The cut offsets in RefusesMalformedFiles are worked out
  // from this order and from the default values, so a change to either moves them.
  std::string bytes() const {
    std::string s;
    put_i32(s, static_cast<int32_t>(magic));
    for (int32_t v : hp) put_i32(s, v);
    put_i32(s, n_mel);
    put_i32(s, n_fft);
    // The row width stays 201 even when a test changes n_fft, so only the declared size is then
    // wrong. Each row holds the same ramp from 0 to 200/201.
    for (int32_t i = 0; i < n_mel * 201; ++i) {
      float f = static_cast<float>(i % 201) / 201.0f;
      int32_t b;
      std::memcpy(&b, &f, 4);
      put_i32(s, b);
    }
    // A count of 0 is written as given; only a negative n_tokens falls back to the real size.
    put_i32(s, n_tokens >= 0 ? n_tokens : static_cast<int32_t>(vocab.size()));
    for (const auto& t : vocab) {
      put_i32(s, static_cast<int32_t>(t.size()));
      s += t;
    }
    // No tensor count is written, so a reader can only learn the number of tensors by reading to
    // the end of the file.
    for (const BinTensor& t : tensors) {
      put_i32(s, static_cast<int32_t>(t.ne.size()));
      put_i32(s, static_cast<int32_t>(t.name.size()));
      put_i32(s, t.ttype);
      for (int32_t d : t.ne) put_i32(s, d);
      s += t.name;
      // Each payload byte holds its own index modulo 256, which lets a test check loaded data
      // without keeping a copy.
      for (size_t i = 0; i < t.payload; ++i) s.push_back(static_cast<char>(i & 0xff));
    }
    return s;
  }
};

std::string write_bin(const std::string& name, const std::string& bytes) {
  const std::string path = vocrin_kit::temp_file(name);
  vocrin_test::write_bytes(path, bytes);
  return path;
}

TEST(VocrinWhisperBin, ReadsAValidFile) {
  BinFile f;
  const std::string path = write_bin("ok.bin", f.bytes());
  BinModel m;
  ASSERT_EQ(vocrin::whisper_bin::read(path.c_str(), &m), 0);
  EXPECT_EQ(m.path, path);
  EXPECT_EQ(m.n_vocab, 51865);
  EXPECT_EQ(m.n_mels, 80);
  EXPECT_EQ(m.filters.size(), 80u * 201);
  // Index 202 is row 1, column 1 (201 + 1), so this also proves that the rows are 201 wide.
  EXPECT_FLOAT_EQ(m.filters[202], 1.0f / 201.0f);
  EXPECT_EQ(m.vocab, (std::vector<std::string>{"a", "", "bc"}));
  ASSERT_EQ(m.tensors.size(), 2u);
  EXPECT_EQ(m.tensors[1].name, "dec.w");
  EXPECT_EQ(m.tensors[1].n_dims, 2);
  EXPECT_EQ(m.tensors[1].ne[1], 2);
  // Dimensions beyond n_dims read as 1, not 0, so a product over all of them stays right.
  EXPECT_EQ(m.tensors[1].ne[2], 1);
  EXPECT_EQ(m.tensors[1].nbytes, 16u);
  // The second payload is the last thing in the file, so its offset plus 16 must be the file size.
  EXPECT_EQ(m.tensors[1].offset + 16, std::filesystem::file_size(path));

  // Streaming the payloads into tensors.
  ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
  // The last init parameter, no_alloc, makes this context hold tensor descriptions only. The data
  // memory comes from the buffer allocated below, which has to follow the creation of both
  // tensors.
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
  // The log messages checked below quote this name.
  ggml_set_name(b, "dec.w");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
  ASSERT_EQ(vocrin::whisper_bin::load_tensor_data(
                path.c_str(), {{a, m.tensors[0].offset, m.tensors[0].nbytes}, {b, m.tensors[1].offset, 16}}, "whisper"),
            0);
  uint8_t got[16];
  ggml_backend_tensor_get(b, got, 0, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i);

  vocrin_test::LogCapture log;
  // The slot's size must equal the tensor's own: 4 x 2 half floats need 16 bytes, so 12 is
  // refused.
  EXPECT_EQ(vocrin::whisper_bin::load_tensor_data(path.c_str(), {{b, m.tensors[1].offset, 12}}, "whisper"), 4);
  EXPECT_TRUE(log.contains("whisper: tensor \"dec.w\" byte-size mismatch (.bin says 12, ggml expects 16)"));
  EXPECT_EQ(vocrin::whisper_bin::load_tensor_data(path.c_str(), {{nullptr, 0, 0}}, "whisper"), 4);
  EXPECT_TRUE(log.contains("whisper: stream slot has null dst tensor"));
  // The sizes agree here, but starting 8 bytes late leaves only 8 of the 16 bytes before the end
  // of the file.
  EXPECT_EQ(vocrin::whisper_bin::load_tensor_data(path.c_str(), {{b, m.tensors[1].offset + 8, 16}}, "whisper"), 4);
  EXPECT_TRUE(log.contains("whisper: short read for tensor \"dec.w\""));
  // The file is opened even when there is nothing to load: an empty list fails on a missing path
  // and succeeds on a real one.
  EXPECT_EQ(vocrin::whisper_bin::load_tensor_data("/nonexistent.bin", {}, "whisper"), 4);
  EXPECT_TRUE(log.contains("whisper: failed to reopen /nonexistent.bin for tensor data"));
  EXPECT_EQ(vocrin::whisper_bin::load_tensor_data(path.c_str(), {}, "whisper"), 0);
  // ggml_free releases the context and its descriptions, not the backend buffer, so the buffer
  // needs its own call.
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}

TEST(VocrinWhisperBin, LanguagesAndFtype) {
  for (auto [n_vocab, multilingual, langs] : {std::tuple{51864, false, 99}, {51865, true, 99}, {51866, true, 100}}) {
    BinFile f;
    // Only the declared size changes. The file still lists three tokens, so a stored vocabulary
    // shorter than n_vocab is accepted.
    f.hp[0] = n_vocab;
    BinModel m;
    ASSERT_EQ(vocrin::whisper_bin::read(write_bin("lang.bin", f.bytes()).c_str(), &m), 0);
    EXPECT_EQ(m.is_multilingual, multilingual);
    EXPECT_EQ(m.num_languages, langs);
  }
  // An ftype of 1001 passes while 31 fails, so the check is not a simple upper limit.
  vocrin::whisper_bin::BinHparams hp{51865, 8, 8, 2, 1, 8, 8, 2, 1, 80, 1001};
  EXPECT_TRUE(vocrin::whisper_bin::check_geometry(hp));
  hp.ftype = -1;
  EXPECT_FALSE(vocrin::whisper_bin::check_geometry(hp));
  hp.ftype = 31;
  EXPECT_FALSE(vocrin::whisper_bin::check_geometry(hp));
}

TEST(VocrinWhisperBin, RefusesMalformedFiles) {
  struct Row {
    const char* what;
    std::function<std::string()> bytes;
    vocrin_status status;
    // Matched as a substring, so a row can leave out the parts that vary, such as an offset.
    std::string message;
  };
  // Turns an edit into a function that builds a fresh BinFile, so no row sees another's changes.
  // The inner lambda copies edit, because the reference would dangle once the row has been built.
  const auto with = [](const std::function<void(BinFile&)>& edit) {
    return [edit] {
      BinFile f;
      edit(f);
      return f.bytes();
    };
  };
  const std::string ok = BinFile{}.bytes();
  // The hparams end at 4 + 11 x 4 = 48, and the two filter sizes bring that to 56. Adding 64320
  // filter bytes, the 4-byte count and tokens of 5, 4 and 6 bytes gives 64395. From there the
  // first tensor has 12 bytes of header, 4 of dimension, 13 of name and 32 of payload, so a cut at
  // +9 falls in ttype, +14 in the dimension and +21 in the name.
  const size_t after_hparams = 48, after_vocab = 56 + 80 * 201 * 4 + 4 + (4 + 1) + 4 + (4 + 2);
  // Status 4 marks a broken file, and 5 a readable header whose geometry is not Whisper's. The
  // limits are tested one step beyond: 51865 + 64 allows 51929 tokens, so 51930 is refused. The
  // last row's four huge dimensions multiply to about 2^124, more than 64 bits hold, and must
  // still be reported as running past the end.
  const std::vector<Row> rows = {
      {"empty", [] { return std::string(); }, 4, "whisper-bin: short read on magic"},
      {"bad magic", with([](BinFile& f) { f.magic = 0x46554747; }), 4,
       "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy ggml Whisper .bin)"},
      {"short hparams", [ok] { return ok.substr(0, 30); }, 4, "whisper-bin: short read on hparams"},
      {"llama geometry", with([](BinFile& f) { f.hp[0] = 32000; }), 5,
       "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
       "n_vocab=32000) — refusing to load as Whisper"},
      {"state not a multiple of heads", with([](BinFile& f) { f.hp[2] = 9; }), 5, "refusing to load as Whisper"},
      {"short filter dims", [ok, after_hparams] { return ok.substr(0, after_hparams + 6); }, 4,
       "whisper-bin: short read on mel filter dims"},
      {"n_mel disagrees", with([](BinFile& f) { f.n_mel = 128; }), 4,
       "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
      {"n_fft 0", with([](BinFile& f) { f.n_fft = 0; }), 4, "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
      {"n_fft 257", with([](BinFile& f) { f.n_fft = 257; }), 4,
       "whisper-bin: mel filter n_fft=257 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
      {"short filterbank", [ok] { return ok.substr(0, 1000); }, 4,
       "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"short vocab count", [ok] { return ok.substr(0, 56 + 80 * 201 * 4 + 2); }, 4,
       "whisper-bin: short read on vocab count"},
      {"vocab count 0", with([](BinFile& f) { f.n_tokens = 0; }), 4,
       "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
      {"vocab count above n_vocab + 64", with([](BinFile& f) { f.n_tokens = 51930; }), 4,
       "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
      {"vocab runs out", with([](BinFile& f) { f.n_tokens = 4; f.tensors.clear(); }), 4,
       "whisper-bin: short read on vocab token 3 length"},
      {"token of 1025 bytes", with([](BinFile& f) { f.vocab[1] = std::string(1025, 'x'); }), 4,
       "whisper-bin: vocab token 1 claims absurd length 1025"},
      {"token body cut", [ok] { return ok.substr(0, 56 + 80 * 201 * 4 + 4 + 4 + 1 + 4 + 4 + 1); }, 4,
       "whisper-bin: short read on vocab token 2 body"},
      {"no tensors", with([](BinFile& f) { f.tensors.clear(); }), 4, "whisper-bin: file declares no tensors"},
      {"header cut in n_dims", [ok, after_vocab] { return ok.substr(0, after_vocab + 4 + 4 + 4 + 4 + 13 + 32 + 3); }, 4,
       "whisper-bin: truncated tensor header (after 1 tensors)"},
      {"header cut in ttype", [ok, after_vocab] { return ok.substr(0, after_vocab + 9); }, 4,
       "whisper-bin: truncated tensor header (after 0 tensors)"},
      {"n_dims 5", with([](BinFile& f) { f.tensors[0].ne = {1, 1, 1, 1, 8}; }), 4,
       "whisper-bin: tensor n_dims=5 out of range"},
      {"name of 257 bytes", with([](BinFile& f) { f.tensors[0].name = std::string(257, 'n'); }), 4,
       "whisper-bin: tensor name_len=257 out of range"},
      {"ttype Q8_1", with([](BinFile& f) { f.tensors[0].ttype = 9; }), 4, "whisper-bin: unknown ttype 9"},
      {"ttype 16", with([](BinFile& f) { f.tensors[0].ttype = 16; }), 4, "whisper-bin: unknown ttype 16"},
      {"dims cut", [ok, after_vocab] { return ok.substr(0, after_vocab + 14); }, 4, "whisper-bin: truncated tensor dims"},
      {"dim 0", with([](BinFile& f) { f.tensors[1].ne = {4, 0}; }), 4, "whisper-bin: tensor dim ne[1]=0 non-positive"},
      {"name cut", [ok, after_vocab] { return ok.substr(0, after_vocab + 16 + 5); }, 4,
       "whisper-bin: truncated tensor name"},
      {"Q4_0 with ne0 30", with([](BinFile& f) { f.tensors[0] = {2, {30}, "q", 0}; }), 4,
       "whisper-bin: tensor \"q\" has 0 nbytes (type=q4_0, ne=[30,1,1,1] not a multiple of block size)"},
      {"payload cut", [ok] { return ok.substr(0, ok.size() - 1); }, 4,
       "whisper-bin: tensor \"dec.w\" payload runs past end of file (offset="},
      {"absurd payload", with([](BinFile& f) { f.tensors[1].ne = {2147483647, 2147483647, 2147483647, 2147483647}; }), 4,
       "payload runs past end of file"},
  };
  for (const Row& r : rows) {
    vocrin_test::LogCapture log;
    BinModel m;
    EXPECT_EQ(vocrin::whisper_bin::read(write_bin("bad.bin", r.bytes()).c_str(), &m), r.status) << r.what;
    const auto lines = log.lines();
    // Each refusal logs exactly one line. The ASSERT also guards lines[0], which would be out of
    // range on an empty log.
    ASSERT_EQ(lines.size(), 1u) << r.what;
    EXPECT_NE(lines[0].text.find(r.message), std::string::npos) << r.what << ": " << lines[0].text;
    EXPECT_EQ(lines[0].level, VOCRIN_LOG_ERROR);
  }
  vocrin_test::LogCapture log;
  BinModel m;
  EXPECT_EQ(vocrin::whisper_bin::read(nullptr, &m), VOCRIN_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(vocrin::whisper_bin::read("/nonexistent/model.bin", &m), VOCRIN_STATUS_FILE_NOT_FOUND);
  // A null path and a missing file are told apart by status alone and log nothing. This is checked
  // before the folder is read, so that call's output cannot disturb it.
  EXPECT_TRUE(log.lines().empty());
  // The path exists, so the status is that of an unreadable file and not "file not found".
  EXPECT_EQ(vocrin::whisper_bin::read(std::filesystem::temp_directory_path().c_str(), &m), 4);  // a folder
}

// Inputs the fuzzer found: each must be read without a crash and refused.
TEST(VocrinWhisperBin, FuzzFixturesReplay) {
  const std::filesystem::path dir = TIVOK_SOURCE_DIR "/tests/fixtures/whisper_bin_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  vocrin_test::LogCapture log;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "README") continue;
    ++files;
    BinModel m;
    EXPECT_NE(vocrin::whisper_bin::read(e.path().c_str(), &m), 0) << e.path();
  }
  // An empty folder would pass the loop without testing anything.
  EXPECT_GT(files, 0);
}

}  // namespace
