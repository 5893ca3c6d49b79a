#pragma once
// Which desktop session this process runs in. The factories of the interfaces that differ between
// X11 and Wayland (make_session_pasteboard, make_session_key_synth) pick by it.
namespace platform {

// True when WAYLAND_DISPLAY names a compositor: the Wayland implementations serve this session.
bool wayland_session();

}  // namespace platform
