#pragma once
// The application built for the desktop tests with the speech library's test family installed:
// every model file of `kArch` hears `kText`, whatever is said. The shipped executable has no
// such family, so it cannot load these files.
namespace known_text {

inline constexpr const char* kArch = "granite_speech_nar";
inline constexpr const char* kText = "please write this sentence into the terminal window";

}  // namespace known_text
