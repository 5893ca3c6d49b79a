#include "input/key_synthesis.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace tivok {

fw::Result<std::unique_ptr<KeySynthesizer>> KeySynthesizer::create() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fw::err("no X display (DISPLAY is not set)");
  Display* d = XOpenDisplay(name);
  if (!d) return fw::err("cannot open the X display {}", name);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return fw::err("the X display {} has no XTest extension", name);
  }
  return std::unique_ptr<KeySynthesizer>(new KeySynthesizer(d));
}

KeySynthesizer::~KeySynthesizer() {
  // Nothing is held down by a synthesiser that never typed; closing the display releases the rest.
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace tivok
