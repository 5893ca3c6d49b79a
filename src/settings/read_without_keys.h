#pragma once
// A settings read that never asks the credential store, which may take long to answer, nor
// writes: the start, the shortcut back ends and the dictation read this way. Only what needs an API
// key (the language model's rewriting, the main window's settings page) asks the store.
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

class SettingsBackend;

// The record as SettingsBackend::load gives it but with no API keys (the map is empty). A damaged
// record is repaired by a full load first. A record read this way is never to be saved: the keys
// it lacks would count as cleared.
AppSettings load_without_keys(SettingsBackend& backend);
// load_without_keys of the application's backend.
AppSettings load_settings_without_keys(fw::App& app);

}  // namespace tivok
