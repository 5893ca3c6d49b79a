# Third-party libraries: Debian packages found here, the tensor library and ONNX Runtime from the
# set-up's builds in .deps/.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenMP REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
if(TIVOK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TIVOK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK_LAYER_SHELL REQUIRED IMPORTED_TARGET gtk-layer-shell-0)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)

# ggml (CPU back end), static, from the set-up's build of the bundled source.
set(GGML_ROOT "${TIVOK_DEPS_DIR}/ggml")
set(_ggml_libs ggml ggml-cpu ggml-base)
foreach(_lib IN LISTS _ggml_libs)
  set(_path "${GGML_ROOT}/build/ggml/src/lib${_lib}.a")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "${_path} is missing: run scripts/setup.sh")
  endif()
  add_library(tivok::${_lib} STATIC IMPORTED)
  set_target_properties(tivok::${_lib} PROPERTIES IMPORTED_LOCATION "${_path}")
endforeach()
add_library(ggml_all INTERFACE)
target_include_directories(ggml_all SYSTEM INTERFACE "${GGML_ROOT}/src/ggml/include")
target_link_libraries(ggml_all INTERFACE tivok::ggml tivok::ggml-cpu tivok::ggml-base OpenMP::OpenMP_CXX
                      Threads::Threads ${CMAKE_DL_LIBS} m)

# ONNX Runtime is loaded at run time; the build only needs to know where the set-up put it.
set(TIVOK_ORT_LIBRARY "${TIVOK_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so.1")
if(NOT EXISTS "${TIVOK_ORT_LIBRARY}")
  message(FATAL_ERROR "${TIVOK_ORT_LIBRARY} is missing: run scripts/setup.sh")
endif()
set(TIVOK_VAD_MODEL "${CMAKE_SOURCE_DIR}/resources/models/silero_vad_v4.onnx")

# Model downloads: HTTP transfers, SHA-256 and tar.gz unpacking.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(OpenSSL REQUIRED)
