# The asset compressor runs at build time.
add_executable(embed_assets ${CMAKE_SOURCE_DIR}/gen/tools/embed_assets.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/framework/include)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
set_target_properties(embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# embed_folder(<target> <folder> <function>): compiles every file below <folder> into <target> as
# the asset table returned by <function>().
function(embed_folder target folder function)
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "${folder} is missing: run scripts/setup.sh (it builds the web interface)")
  endif()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${folder}/*")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND embed_assets "${folder}" "${_out}" "${CMAKE_CURRENT_BINARY_DIR}/${function}_blobs" ${function}
    DEPENDS embed_assets ${_files}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()
