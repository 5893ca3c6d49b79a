#pragma once
// Driving the running application from outside: "tivok://" links and a second launch's options.
// The desktop has no reopen request of its own here: launching the application again is the second
// launch.
#include <string>
#include <vector>

namespace fw {
class App;
}

namespace tivok {

// The sections an "open" link may name.
const std::vector<std::string>& deep_link_sections();

// One link: "tivok://open/<section>" shows the main window on that section; "tivok://dictate/
// toggle" and ".../cancel" control dictation while allow_url_control is on. Anything else is
// ignored with an info line.
void handle_deep_link(fw::App& app, const std::string& url);

// A later launch's arguments (without the program path): the first of --toggle-transcription, --toggle-post-process and
// --cancel in that order of precedence; links among them are opened; a plain launch brings back
// the tray icon and the main window.
void handle_second_instance(fw::App& app, const std::vector<std::string>& args);

// Whether an argument is a link of ours (the scheme in any case), and the command line without
// them (the program path first stays): the desktop hands links to the executable as arguments.
bool is_deep_link_argument(const std::string& arg);
std::vector<std::string> without_deep_links(const std::vector<std::string>& args);

}  // namespace tivok
