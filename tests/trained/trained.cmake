# Tests on trained weights: hub checkpoints turned into model files by a set-up step (cached
# between runs in the cache folder below), then run through the real executable.
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(TIVOK_TRAINED_DIR "$ENV{XDG_CACHE_HOME}/tivok-derizur/trained")
else()
  set(TIVOK_TRAINED_DIR "$ENV{HOME}/.cache/tivok-derizur/trained")
endif()
set(_trained_labels "trained;integration")

# The Whisper model files: a missing download or conversion fails the step with the model's name.
add_test(NAME trained_models_setup COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/trained/models.sh ${TIVOK_TRAINED_DIR})
set_tests_properties(trained_models_setup PROPERTIES FIXTURES_SETUP trained_models LABELS "${_trained_labels}"
  TIMEOUT 2400)

# tivok_trained_test(<name> FIXTURE <fixture> SOURCES <files...> LIBS <targets...> TESTS <Suite.Test...>)
# Each test of the program is a test of its own, with both labels (gtest discovery would keep one).
function(tivok_trained_test name)
  cmake_parse_arguments(T "" "FIXTURE" "SOURCES;LIBS;TESTS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main tivok_warnings
    nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE TIVOK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TIVOK_BINARY_DIR="${CMAKE_BINARY_DIR}" TIVOK_TRAINED_DIR="${TIVOK_TRAINED_DIR}"
    TIVOK_APP_EXE="$<TARGET_FILE:tivok-derizur>")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/trained)
  add_dependencies(${name} tivok-derizur)
  foreach(t IN LISTS T_TESTS)
    add_test(NAME ${t} COMMAND ${name} --gtest_filter=${t} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set_tests_properties(${t} PROPERTIES LABELS "${_trained_labels}" TIMEOUT 1800
      ENVIRONMENT "OMP_WAIT_POLICY=passive" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    if(T_FIXTURE)
      set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED ${T_FIXTURE})
    endif()
  endforeach()
endfunction()

tivok_trained_test(trained_whisper_tests FIXTURE trained_models
  SOURCES trained/trained_whisper_test.cpp LIBS vocrin_internal
  TESTS SpokenSet.ClipsAndReferencesAreComplete SpokenSet.PartingStepsFollowTheReferencePieces
        TrainedWhisper.TinyF32GivesTheReferenceText TrainedWhisper.TinyF16WordErrorIsTheReferences
        TrainedWhisper.TinyQ8WordErrorIsTheReferences TrainedWhisper.BaseQ8WordErrorIsTheReferences
        TrainedWhisper.LongClipGivesTheLongFormText TrainedWhisper.SilenceAndNoiseGiveNoTextWhenTheyReadAsNoSpeech
        TrainedWhisper.OtherLanguagesAreDetected TrainedWhisper.GreedyOtherLanguagesGiveTheReferenceText
        TrainedWhisper.TranslateSettingTranslates)

# The formatter's chat model, converted by the llama.cpp source the set-up unpacks.
add_test(NAME trained_chat_model_setup
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/trained/chat_model.sh ${TIVOK_TRAINED_DIR} ${GGML_ROOT}/src)
set_tests_properties(trained_chat_model_setup PROPERTIES FIXTURES_SETUP trained_chat_model
  LABELS "${_trained_labels}" TIMEOUT 2400)
tivok_trained_test(trained_formatter_tests FIXTURE trained_chat_model
  SOURCES trained/trained_formatter_test.cpp LIBS tivok_app
  TESTS TrainedFormatter.PolishedRewriteOfARealTranscriptFollowsTheGuard)

# A dictation on a private desktop with the real model, pasted into the GTK entry.
tivok_trained_test(trained_dictation_tests FIXTURE trained_models
  SOURCES trained/trained_dictation_test.cpp LIBS PkgConfig::HTTPLIB
  TESTS TrainedDictation.HeldChordPastesTheSpokenSentence)
target_compile_definitions(trained_dictation_tests PRIVATE TIVOK_PASTE_TARGET_EXE="$<TARGET_FILE:paste_target>")
add_dependencies(trained_dictation_tests paste_target)
