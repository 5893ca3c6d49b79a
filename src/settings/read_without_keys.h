#pragma once
// A settings read for the start's first steps (the chords, the shortcut back end, the onboarding
// state): it never asks the credential store, which may take long to answer, nor writes.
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
