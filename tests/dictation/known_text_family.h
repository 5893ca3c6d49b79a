#pragma once
// The application built for the desktop tests with the speech library's test family installed in
// place of the family of `kArch`: every model file of `kArch` hears `kText`, whatever is said. The
// shipped executable reads such a file as a real model of that family and refuses it.
namespace known_text {

inline constexpr const char* kArch = "granite_speech_nar";
inline constexpr const char* kText = "please write this sentence into the terminal window";

}  // namespace known_text
