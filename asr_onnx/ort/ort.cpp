/*
 * Turns the raw ONNX Runtime function table into typed calls, error texts and owning handles. The
 * first use of api() loads the library once; Value and Session then keep a pointer to that shared
 * Api and reach the runtime through it. Calls go through fn(), which picks a table entry, and the
 * returned status goes through check(), which frees it and makes an error text. Data enters
 * through the tensor factories, passes through Session::run and comes back through to_f32 or
 * to_i64 as copies. Runtime objects are wrapped or released before an error is passed on, so the
 * order of release and FW_TRY matters throughout.
 */
#include "ort/ort.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "base/utf8.h"

namespace ort {
namespace {

constexpr const char* kTarget = "asr_onnx::ort";

// Maps a table index to its C signature. The primary template has no body, so calling fn() with an
// entry that has no ORT_FN line below does not compile.
template <Fn F>
struct FnType;
#define ORT_FN(name, ...) \
  template <>             \
  struct FnType<Fn::name> { using type = __VA_ARGS__; };

// These signatures must agree with the library's ABI and with the index in Fn. The cast in fn()
// hides a mismatch from the compiler, and it would show up only as a bad call at run time.
ORT_FN(GetErrorCode, OrtErrorCode (*)(const OrtStatus*))
ORT_FN(GetErrorMessage, const char* (*)(const OrtStatus*))
ORT_FN(CreateEnv, OrtStatus* (*)(OrtLoggingLevel, const char*, OrtEnv**))
ORT_FN(CreateSession, OrtStatus* (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**))
ORT_FN(CreateSessionFromArray,
       OrtStatus* (*)(const OrtEnv*, const void*, size_t, const OrtSessionOptions*, OrtSession**))
ORT_FN(Run, OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, size_t,
                           const char* const*, size_t, OrtValue**))
ORT_FN(CreateSessionOptions, OrtStatus* (*)(OrtSessionOptions**))
ORT_FN(SetSessionExecutionMode, OrtStatus* (*)(OrtSessionOptions*, ExecutionMode))
ORT_FN(DisableCpuMemArena, OrtStatus* (*)(OrtSessionOptions*))
ORT_FN(SetSessionLogSeverityLevel, OrtStatus* (*)(OrtSessionOptions*, int))
ORT_FN(SetSessionGraphOptimizationLevel, OrtStatus* (*)(OrtSessionOptions*, GraphOptimizationLevel))
ORT_FN(SetIntraOpNumThreads, OrtStatus* (*)(OrtSessionOptions*, int))
ORT_FN(SetInterOpNumThreads, OrtStatus* (*)(OrtSessionOptions*, int))
ORT_FN(SessionGetInputCount, OrtStatus* (*)(const OrtSession*, size_t*))
ORT_FN(SessionGetOutputCount, OrtStatus* (*)(const OrtSession*, size_t*))
ORT_FN(SessionGetInputTypeInfo, OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**))
ORT_FN(SessionGetOutputTypeInfo, OrtStatus* (*)(const OrtSession*, size_t, OrtTypeInfo**))
ORT_FN(SessionGetInputName, OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**))
ORT_FN(SessionGetOutputName, OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**))
ORT_FN(CreateTensorAsOrtValue,
       OrtStatus* (*)(OrtAllocator*, const int64_t*, size_t, ONNXTensorElementDataType, OrtValue**))
ORT_FN(IsTensor, OrtStatus* (*)(const OrtValue*, int*))
ORT_FN(GetTensorMutableData, OrtStatus* (*)(OrtValue*, void**))
ORT_FN(CastTypeInfoToTensorInfo, OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**))
ORT_FN(GetOnnxTypeFromTypeInfo, OrtStatus* (*)(const OrtTypeInfo*, ONNXType*))
ORT_FN(GetTensorElementType, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*))
ORT_FN(GetDimensionsCount, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*))
ORT_FN(GetDimensions, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t*, size_t))
ORT_FN(GetTensorShapeElementCount, OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t*))
ORT_FN(GetTensorTypeAndShape, OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**))
ORT_FN(AllocatorFree, OrtStatus* (*)(OrtAllocator*, void*))
ORT_FN(GetAllocatorWithDefaultOptions, OrtStatus* (*)(OrtAllocator**))
ORT_FN(ReleaseEnv, void (*)(OrtEnv*))
ORT_FN(ReleaseStatus, void (*)(OrtStatus*))
ORT_FN(ReleaseSession, void (*)(OrtSession*))
ORT_FN(ReleaseValue, void (*)(OrtValue*))
ORT_FN(ReleaseTypeInfo, void (*)(OrtTypeInfo*))
ORT_FN(ReleaseTensorTypeAndShapeInfo, void (*)(OrtTensorTypeAndShapeInfo*))
ORT_FN(ReleaseSessionOptions, void (*)(OrtSessionOptions*))
ORT_FN(SessionGetModelMetadata, OrtStatus* (*)(const OrtSession*, OrtModelMetadata**))
ORT_FN(ModelMetadataLookupCustomMetadataMap,
       OrtStatus* (*)(const OrtModelMetadata*, OrtAllocator*, const char*, char**))
ORT_FN(ReleaseModelMetadata, void (*)(OrtModelMetadata*))
ORT_FN(GetAvailableProviders, OrtStatus* (*)(char***, int*))
ORT_FN(ReleaseAvailableProviders, OrtStatus* (*)(char**, int))
ORT_FN(AddSessionConfigEntry, OrtStatus* (*)(OrtSessionOptions*, const char*, const char*))
ORT_FN(SessionOptionsAppendExecutionProvider,
       OrtStatus* (*)(OrtSessionOptions*, const char*, const char* const*, const char* const*, size_t))
#undef ORT_FN

const char* code_name(OrtErrorCode code) {
  switch (code) {
    case ORT_OK: return "ok";
    case ORT_FAIL: return "failure";
    case ORT_INVALID_ARGUMENT: return "invalid argument";
    case ORT_NO_SUCHFILE: return "no such file";
    case ORT_NO_MODEL: return "no model";
    case ORT_ENGINE_ERROR: return "engine error";
    case ORT_RUNTIME_EXCEPTION: return "runtime exception";
    case ORT_INVALID_PROTOBUF: return "invalid protobuf";
    case ORT_MODEL_LOADED: return "model loaded";
    case ORT_NOT_IMPLEMENTED: return "not implemented";
    case ORT_INVALID_GRAPH: return "invalid graph";
    case ORT_EP_FAIL: return "execution provider failure";
    // Codes without a case of their own end here too: ORT_NOT_FOUND (14), for example, is reported
    // as "failure".
    default: return "failure";
  }
}

}  // namespace

// The loaded library: the function table, the process's one environment and the default allocator.
class Api {
 public:
  // Reads entry F of the table and casts it to the type from FnType. Fn::Run is 9, so with 8-byte
  // pointers it is the pointer at byte 72. table_ must be set before the first call.
  template <Fn F>
  typename FnType<F>::type fn() const {
    return reinterpret_cast<typename FnType<F>::type>(table_[static_cast<size_t>(F)]);
  }

  // Null status: success. Otherwise the message as an error, and the status is freed.
  Result<void> check(OrtStatus* status) const {
    if (!status) return {};
    // The code and a copy of the message are taken before ReleaseStatus, because the message text
    // belongs to the status.
    OrtErrorCode code = fn<Fn::GetErrorCode>()(status);
    std::string msg = fn<Fn::GetErrorMessage>()(status);
    fn<Fn::ReleaseStatus>()(status);
    // The message may quote the model's own strings; it is only passed on as valid UTF-8.
    if (!fw::is_valid_utf8(msg)) msg = "(a message that is not valid UTF-8)";
    // runtime_message() searches for this exact shape, "ONNX Runtime (" and then "): ". Change
    // both together.
    return fw::err("ONNX Runtime ({}): {}", code_name(code), msg);
  }

  // Copies a string that the library allocated and gives it back to the allocator it came from, so
  // callers must have passed allocator_ when asking for it. Null becomes an empty text. A failed
  // free is not reported, since the copy is already made.
  std::string take_string(char* s) const {
    std::string out = s ? s : "";
    if (s) check(fn<Fn::AllocatorFree>()(allocator_, s)).ok();
    return out;
  }

  // Reads the element type and shape from a borrowed info object; releasing it stays with the
  // caller. The rank is asked first, so that the vector has room before GetDimensions fills it. A
  // scalar has rank 0 and gives an empty shape.
  Result<TensorInfo> tensor_info(const OrtTensorTypeAndShapeInfo* info) const {
    TensorInfo out;
    FW_TRY(check(fn<Fn::GetTensorElementType>()(info, &out.type)));
    size_t n = 0;
    FW_TRY(check(fn<Fn::GetDimensionsCount>()(info, &n)));
    out.shape.resize(n);
    FW_TRY(check(fn<Fn::GetDimensions>()(info, out.shape.data(), n)));
    return out;
  }

  // Takes over ti and releases it on each path, so callers must not touch it afterwards. Models
  // may also declare sequences, maps or other kinds, which have no single shape and come back as
  // an error.
  Result<TensorInfo> type_info(OrtTypeInfo* ti) const {
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    auto r = check(fn<Fn::GetOnnxTypeFromTypeInfo>()(ti, &kind));
    if (!r) {
      fn<Fn::ReleaseTypeInfo>()(ti);
      return std::move(r).take_error();
    }
    if (kind != ONNX_TYPE_TENSOR) {
      fn<Fn::ReleaseTypeInfo>()(ti);
      return fw::err("not a tensor (ONNX type {})", static_cast<int>(kind));
    }
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    auto cast = check(fn<Fn::CastTypeInfoToTensorInfo>()(ti, &tensor));
    // The cast gives a view into ti rather than a new object, so it is read here, before ti is
    // released, and is not released itself.
    Result<TensorInfo> info = cast ? tensor_info(tensor) : Result<TensorInfo>(std::move(cast).take_error());
    fn<Fn::ReleaseTypeInfo>()(ti);
    return info;
  }

  // Null when the library does not export the symbol; apply() tests it before calling.
  OrtAppendCpuProviderFn append_cpu_ = nullptr;
  const OrtApi* raw_ = nullptr;
  // The OrtApi struct seen as an array of pointers, which works because it holds function pointers
  // only.
  void* const* table_ = nullptr;
  OrtEnv* env_ = nullptr;
  // The runtime's default allocator, used for new tensors and for the strings that take_string()
  // frees.
  OrtAllocator* allocator_ = nullptr;
  std::string version_;
};

std::string default_library_path() {
  // An empty variable counts as unset. A non-empty one wins without a check that the file exists,
  // so a wrong path shows up as a dlopen error.
  if (const char* env = std::getenv("TIVOK_ORT_LIBRARY"); env && *env) return env;
  char exe[PATH_MAX];
  // readlink does not write a terminator, so one byte is kept free for the one added below. For
  // /opt/app/tool the candidate is /opt/app/lib/libonnxruntime.so.1.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    auto beside = std::filesystem::path(exe).parent_path() / "lib" / "libonnxruntime.so.1";
    if (std::filesystem::exists(beside)) return beside.string();
  }
#ifdef TIVOK_ORT_BUILD_LIBRARY
  return TIVOK_ORT_BUILD_LIBRARY;
#else
  // A bare name without a slash makes dlopen search the system's library paths.
  return "libonnxruntime.so.1";
#endif
}

Result<const Api*> load_library(const std::string& path) {
  // RTLD_NOW resolves the symbols here, so an unresolved function fails the load rather than a
  // later call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fw::err("cannot load ONNX Runtime from {}: {}", path, ::dlerror());
  auto get_base = reinterpret_cast<OrtGetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
  if (!get_base) {
    ::dlclose(handle);
    return fw::err("{} is not ONNX Runtime: OrtGetApiBase is missing", path);
  }
  const OrtApiBase* base = get_base();
  // Copied into a std::string, so the error below can still print it after dlclose has unmapped
  // the library's own text. A null base gives an empty version, which the next test refuses, so
  // base is not null when GetApi is called.
  std::string version = base && base->GetVersionString ? base->GetVersionString() : "";
  // rfind with position 0 tests for a prefix. "1.24.3" passes; "1.25.0" fails, and so would
  // "1.240.0" because of the second dot.
  if (version.rfind("1.24.", 0) != 0) {
    ::dlclose(handle);
    return fw::err("ONNX Runtime at {} has version {}, expected 1.24.x", path, version.empty() ? "?" : version);
  }
  // GetApi answers null for an API version that the library does not support.
  const OrtApi* table = base->GetApi(kApiVersion);
  if (!table) {
    ::dlclose(handle);
    return fw::err("ONNX Runtime {} does not offer API version {}", version, kApiVersion);
  }
  // The library stays loaded for the life of the process.
  auto* api = new Api();
  api->raw_ = table;
  api->table_ = reinterpret_cast<void* const*>(table);
  api->version_ = version;
  api->append_cpu_ = reinterpret_cast<OrtAppendCpuProviderFn>(::dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
  // check() itself calls through table_, so the table has to be in place before this line. The
  // allocator is requested only when the environment was created.
  auto r = api->check(api->fn<Fn::CreateEnv>()(ORT_LOGGING_LEVEL_WARNING, "tivok", &api->env_));
  if (r) r = api->check(api->fn<Fn::GetAllocatorWithDefaultOptions>()(&api->allocator_));
  if (!r) {
    delete api;
    return std::move(r).take_error();
  }
  fw::log::info(kTarget, "Loaded ONNX Runtime {} from {}", version, path);
  return static_cast<const Api*>(api);
}

// Concurrent first callers wait for one load, and later calls get the stored result. A failure is
// stored as well: it is not retried, and changing TIVOK_ORT_LIBRARY after the first call has no
// effect.
Result<const Api*> api() {
  static std::once_flag once;
  static Result<const Api*> loaded = fw::err("not loaded");
  std::call_once(once, [] { loaded = load_library(default_library_path()); });
  return loaded;
}

Result<std::string> version() {
  FW_TRY_ASSIGN(const Api* a, api());
  return a->version_;
}

Result<std::vector<std::string>> available_providers() {
  FW_TRY_ASSIGN(const Api* a, api());
  char** names = nullptr;
  int n = 0;
  FW_TRY(a->check(a->fn<Fn::GetAvailableProviders>()(&names, &n)));
  // The names are copied first, because the array and its strings go back to the library in the
  // next call, together with the same count.
  std::vector<std::string> out(names, names + n);
  FW_TRY(a->check(a->fn<Fn::ReleaseAvailableProviders>()(names, n)));
  return out;
}

std::string runtime_message(const std::string& error) {
  const size_t at = error.find("ONNX Runtime (");
  if (at == std::string::npos) return error;
  // The search starts at the marker, so a "): " earlier in the text, for instance in a model path,
  // is not taken for the end of the code name. The 3 added below skips those three characters.
  const size_t end = error.find("): ", at);
  return end == std::string::npos ? error : error.substr(end + 3);
}

std::string describe(const TensorInfo& info) {
  // Stays for element types that the switch does not list, such as uint16.
  const char* type = "unknown";
  switch (info.type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: type = "float"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: type = "float16"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: type = "double"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: type = "int8"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: type = "uint8"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: type = "int32"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: type = "int64"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: type = "bool"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: type = "string"; break;
    default: break;
  }
  std::string out = fmt::format("tensor({})[", type);
  for (size_t i = 0; i < info.shape.size(); ++i) {
    if (i) out += ",";
    // A scalar never gets here and prints as "tensor(int64)[]" for an int64.
    out += info.shape[i] < 0 ? std::string("?") : std::to_string(info.shape[i]);
  }
  return out + "]";
}

// ---- Value ----------------------------------------------------------------------------------

Value& Value::operator=(Value&& o) noexcept {
  // Without this test a self-move would release the tensor and leave the value empty. Otherwise
  // the old tensor goes first, and the source is set to null so that its destructor does not
  // release the same handle again.
  if (this != &o) {
    if (v_) api_->fn<Fn::ReleaseValue>()(v_);
    api_ = o.api_;
    v_ = o.v_;
    o.v_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  // Default-built and moved-from values hold null here, and a default-built one has no api_ to
  // call either.
  if (v_) api_->fn<Fn::ReleaseValue>()(v_);
}

// Creates a tensor in the runtime's memory and fills it, so the caller's data is not needed after
// the return. The byte count is not compared with the shape and type here; the public factories
// work it out. Null data asks for zeros.
Result<Value> Value::make(std::span<const int64_t> shape, ONNXTensorElementDataType type, const void* data,
                          size_t bytes) {
  FW_TRY_ASSIGN(const Api* a, api());
  OrtValue* v = nullptr;
  FW_TRY(a->check(a->fn<Fn::CreateTensorAsOrtValue>()(a->allocator_, shape.data(), shape.size(), type, &v)));
  // Owned from here on, so a failure of the next call releases the tensor.
  Value value(a, v);
  void* dst = nullptr;
  FW_TRY(a->check(a->fn<Fn::GetTensorMutableData>()(v, &dst)));
  // With no bytes, as for the shape {2,0}, dst is not touched at all.
  if (bytes && data) std::memcpy(dst, data, bytes);
  else if (bytes) std::memset(dst, 0, bytes);
  return value;
}

// Multiplies the dimensions: {2,3,4} gives 24, an empty shape gives 1 (a scalar), and a zero
// dimension gives 0. Negatives are refused before the cast, which would turn -1 into a huge count;
// a -1 from a model's declared shape must be replaced with a real size first.
static Result<size_t> element_count(std::span<const int64_t> shape) {
  size_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return fw::err("tensor shape has a negative dimension {}", d);
    n *= static_cast<size_t>(d);
  }
  return n;
}

Result<Value> Value::tensor_f32(std::span<const int64_t> shape, std::span<const float> data) {
  FW_TRY_ASSIGN(size_t n, element_count(shape));
  // make() takes its byte length from data, so the two counts have to agree first: the shape {2,3}
  // needs 6 floats, which are 24 bytes.
  if (n != data.size()) return fw::err("tensor shape holds {} elements but {} were given", n, data.size());
  return make(shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, data.data(), data.size_bytes());
}

Result<Value> Value::tensor_i64(std::span<const int64_t> shape, std::span<const int64_t> data) {
  FW_TRY_ASSIGN(size_t n, element_count(shape));
  if (n != data.size()) return fw::err("tensor shape holds {} elements but {} were given", n, data.size());
  return make(shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, data.data(), data.size_bytes());
}

Result<Value> Value::tensor_i32(std::span<const int64_t> shape, std::span<const int32_t> data) {
  FW_TRY_ASSIGN(size_t n, element_count(shape));
  if (n != data.size()) return fw::err("tensor shape holds {} elements but {} were given", n, data.size());
  return make(shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, data.data(), data.size_bytes());
}

Result<Value> Value::tensor_bool(std::span<const int64_t> shape, std::span<const bool> data) {
  // The bools are copied byte for byte, so size_bytes() has to equal the number of elements.
  static_assert(sizeof(bool) == 1, "ONNX Runtime stores a bool in one byte");
  FW_TRY_ASSIGN(size_t n, element_count(shape));
  if (n != data.size()) return fw::err("tensor shape holds {} elements but {} were given", n, data.size());
  return make(shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, data.data(), data.size_bytes());
}

Result<Value> Value::zeros_f32(std::span<const int64_t> shape) {
  FW_TRY_ASSIGN(size_t n, element_count(shape));
  // The null pointer selects the memset branch in make(), which avoids a temporary buffer of
  // zeros.
  return make(shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, nullptr, n * sizeof(float));
}

Result<TensorInfo> Value::info() const {
  if (!v_) return fw::err("empty value");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  FW_TRY(api_->check(api_->fn<Fn::GetTensorTypeAndShape>()(v_, &info)));
  // The result is held rather than tried at once, so the info object is released on failure too.
  auto r = api_->tensor_info(info);
  api_->fn<Fn::ReleaseTensorTypeAndShapeInfo>()(info);
  return r;
}

// Copies the elements into a vector that outlives the tensor. info must describe v itself, since
// the element count comes from its shape. The type is compared first because the cast below reads
// the raw memory as T.
template <class T>
static Result<std::vector<T>> copy_out(const Api* a, OrtValue* v, const TensorInfo& info,
                                       ONNXTensorElementDataType want, const char* what) {
  if (info.type != want)
    return fw::err("tensor holds element type {}, not {}", static_cast<int>(info.type), what);
  size_t n = 1;
  for (int64_t d : info.shape) n *= static_cast<size_t>(d);
  void* data = nullptr;
  FW_TRY(a->check(a->fn<Fn::GetTensorMutableData>()(v, &data)));
  const T* p = static_cast<const T*>(data);
  return std::vector<T>(p, p + n);
}

Result<std::vector<float>> Value::to_f32() const {
  // info() refuses an empty value, so api_ and v_ are set by the time copy_out uses them. No
  // conversion takes place: a float16 tensor is an error here.
  FW_TRY_ASSIGN(TensorInfo i, info());
  return copy_out<float>(api_, v_, i, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, "float");
}

Result<std::vector<int64_t>> Value::to_i64() const {
  FW_TRY_ASSIGN(TensorInfo i, info());
  return copy_out<int64_t>(api_, v_, i, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, "int64");
}

// ---- Session --------------------------------------------------------------------------------

namespace {

// Frees the session options on each way out of open() and from_memory(), including the early
// returns of FW_TRY. The pointer starts as null, so a failed CreateSessionOptions leaves nothing
// to free.
struct OptionsGuard {
  const Api* api;
  OrtSessionOptions* o = nullptr;
  ~OptionsGuard() {
    if (o) api->fn<Fn::ReleaseSessionOptions>()(o);
  }
};

// Copies our settings into the runtime's options object. A refused setting stops the session from
// being opened, except for the two arena calls, whose errors are dropped.
Result<void> apply(const Api* a, OrtSessionOptions* o, const SessionOptions& opts) {
  FW_TRY(a->check(a->fn<Fn::SetIntraOpNumThreads>()(o, opts.intra_op_threads)));
  FW_TRY(a->check(a->fn<Fn::SetInterOpNumThreads>()(o, opts.inter_op_threads)));
  FW_TRY(a->check(a->fn<Fn::SetSessionGraphOptimizationLevel>()(o, opts.optimization)));
  // The inter-op thread count matters only in parallel mode; sequential mode runs one graph node
  // at a time.
  FW_TRY(a->check(a->fn<Fn::SetSessionExecutionMode>()(o, opts.sequential ? ORT_SEQUENTIAL : ORT_PARALLEL)));
  if (opts.cpu_provider_without_arena) {
    a->check(a->fn<Fn::DisableCpuMemArena>()(o)).ok();
    // The 0 is use_arena. The provider registered here has its own arena flag, apart from the
    // option set one line above.
    if (a->append_cpu_) a->check(a->append_cpu_(o, 0)).ok();
  }
  // Quieter than the environment, which was created with the warning level.
  return a->check(a->fn<Fn::SetSessionLogSeverityLevel>()(o, ORT_LOGGING_LEVEL_ERROR));
}

}  // namespace

// Leaves the name lists empty; finish() fills them, so sessions are handed out through it.
Session::Session(const Api* api, OrtSession* s) : api_(api), s_(s) {}

Session::Session(Session&& o) noexcept
    : api_(o.api_), s_(o.s_), inputs_(std::move(o.inputs_)), outputs_(std::move(o.outputs_)) {
  o.s_ = nullptr;
}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    // The session held so far is released before its handle is overwritten, and the source loses
    // its handle so that only one owner releases it.
    if (s_) api_->fn<Fn::ReleaseSession>()(s_);
    api_ = o.api_;
    s_ = o.s_;
    inputs_ = std::move(o.inputs_);
    outputs_ = std::move(o.outputs_);
    o.s_ = nullptr;
  }
  return *this;
}

Session::~Session() {
  if (s_) api_->fn<Fn::ReleaseSession>()(s_);
}

// Fills the lists in the runtime's order, so position i in them is the index that input_info() and
// output_info() pass on. Expects both lists to be empty, since it appends.
Result<void> Session::read_names() {
  size_t n_in = 0, n_out = 0;
  FW_TRY(api_->check(api_->fn<Fn::SessionGetInputCount>()(s_, &n_in)));
  FW_TRY(api_->check(api_->fn<Fn::SessionGetOutputCount>()(s_, &n_out)));
  for (size_t i = 0; i < n_in; ++i) {
    char* name = nullptr;
    FW_TRY(api_->check(api_->fn<Fn::SessionGetInputName>()(s_, i, api_->allocator_, &name)));
    inputs_.push_back(api_->take_string(name));
    // Names end up in error texts and results, so one that is not valid UTF-8 refuses the model.
    if (!fw::is_valid_utf8(inputs_.back())) return fw::err("the model's input {} has a name that is not valid UTF-8", i);
  }
  for (size_t i = 0; i < n_out; ++i) {
    char* name = nullptr;
    FW_TRY(api_->check(api_->fn<Fn::SessionGetOutputName>()(s_, i, api_->allocator_, &name)));
    outputs_.push_back(api_->take_string(name));
    if (!fw::is_valid_utf8(outputs_.back()))
      return fw::err("the model's output {} has a name that is not valid UTF-8", i);
  }
  return {};
}

// Takes ownership of s before anything can fail: when read_names() returns an error, the local
// session's destructor releases it.
Result<Session> Session::finish(const Api* a, OrtSession* s) {
  Session session(a, s);
  FW_TRY(session.read_names());
  return session;
}

Result<Session> Session::open(const std::string& path, const SessionOptions& options) {
  FW_TRY_ASSIGN(const Api* a, api());
  // Only a regular file is opened: a FIFO would block the open, a link loop has no file.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before ec, because a missing file may set ec as well and would then get the more
  // general message. status() follows symbolic links, so a link to a regular file is accepted.
  if (status.type() == std::filesystem::file_type::not_found) return fw::err("model file {} does not exist", path);
  if (ec) return fw::err("cannot open model {}: {}", path, ec.message());
  if (status.type() != std::filesystem::file_type::regular) return fw::err("model file {} is not a regular file", path);
  OptionsGuard g{a};
  FW_TRY(a->check(a->fn<Fn::CreateSessionOptions>()(&g.o)));
  FW_TRY(apply(a, g.o, options));
  OrtSession* s = nullptr;
  auto r = a->check(a->fn<Fn::CreateSession>()(a->env_, path.c_str(), g.o, &s));
  // Adds the path in front of the runtime's text; runtime_message() can take it off again.
  if (!r) return fw::err("cannot open model {}: {}", path, r.error());
  return finish(a, s);
}

// Same steps as open() without the file checks. There is no path to name, so the runtime's error
// is passed on as it is.
Result<Session> Session::from_memory(std::span<const uint8_t> model, const SessionOptions& options) {
  FW_TRY_ASSIGN(const Api* a, api());
  OptionsGuard g{a};
  FW_TRY(a->check(a->fn<Fn::CreateSessionOptions>()(&g.o)));
  FW_TRY(apply(a, g.o, options));
  OrtSession* s = nullptr;
  FW_TRY(a->check(a->fn<Fn::CreateSessionFromArray>()(a->env_, model.data(), model.size(), g.o, &s)));
  return finish(a, s);
}

Result<TensorInfo> Session::input_info(size_t index) const {
  if (index >= inputs_.size()) return fw::err("the model has no input {}", index);
  OrtTypeInfo* ti = nullptr;
  FW_TRY(api_->check(api_->fn<Fn::SessionGetInputTypeInfo>()(s_, index, &ti)));
  // type_info() releases ti, also when the input is not a tensor and an error comes back.
  return api_->type_info(ti);
}

Result<TensorInfo> Session::output_info(size_t index) const {
  if (index >= outputs_.size()) return fw::err("the model has no output {}", index);
  OrtTypeInfo* ti = nullptr;
  FW_TRY(api_->check(api_->fn<Fn::SessionGetOutputTypeInfo>()(s_, index, &ti)));
  return api_->type_info(ti);
}

Result<std::string> Session::metadata(const std::string& key) const {
  FW_TRY_ASSIGN(auto value, metadata_value(key));
  return value.value_or("");
}

Result<std::optional<std::string>> Session::metadata_value(const std::string& key) const {
  OrtModelMetadata* md = nullptr;
  FW_TRY(api_->check(api_->fn<Fn::SessionGetModelMetadata>()(s_, &md)));
  char* value = nullptr;
  // The result is kept in r until the metadata object is released; trying it at once would leak md
  // on failure. The value is a separate allocation, so it can still be read afterwards.
  auto r = api_->check(api_->fn<Fn::ModelMetadataLookupCustomMetadataMap>()(md, api_->allocator_, key.c_str(), &value));
  api_->fn<Fn::ReleaseModelMetadata>()(md);
  FW_TRY(r);
  // Null means that the key is missing. This has to be told apart before take_string(), which
  // would turn null into an empty text.
  if (!value) return std::optional<std::string>();
  std::string text = api_->take_string(value);
  if (!fw::is_valid_utf8(text)) return fw::err("the model's metadata {} is not valid UTF-8", key);
  return std::optional<std::string>(std::move(text));
}

// Pairs names and inputs by position and may be given a subset of the model's outputs. Whether the
// names exist in the model is left to the runtime to report.
Result<std::vector<Value>> Session::run(const std::vector<std::string>& input_names,
                                        std::span<const Value* const> inputs,
                                        const std::vector<std::string>& output_names) const {
  if (input_names.size() != inputs.size())
    return fw::err("{} input names for {} inputs", input_names.size(), inputs.size());
  std::vector<const char*> in_names, out_names;
  std::vector<const OrtValue*> in_values;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Catches both a null pointer and a Value without a tensor, such as one that was moved from.
    if (!inputs[i] || !*inputs[i]) return fw::err("input {} is empty", input_names[i]);
    // Only pointers are collected, so the name vectors and input values must stay unchanged until
    // Run returns.
    in_names.push_back(input_names[i].c_str());
    in_values.push_back(inputs[i]->get());
  }
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  // Null entries ask the runtime to allocate the outputs itself; a non-null one would be taken as
  // a tensor to write into.
  std::vector<OrtValue*> outs(output_names.size(), nullptr);
  auto r = api_->check(api_->fn<Fn::Run>()(s_, nullptr, in_names.data(), in_values.data(), in_values.size(),
                                            out_names.data(), out_names.size(), outs.data()));
  std::vector<Value> values;
  values.reserve(outs.size());
  for (OrtValue* v : outs) values.emplace_back(api_, v);  // released even when the run failed
  // Comes after the loop on purpose: by now each output has an owner, so returning the error frees
  // any that were produced.
  FW_TRY(r);
  return values;
}

}  // namespace ort
