// Loaded into WebKit's auxiliary processes through LD_PRELOAD, before their engine starts: moves
// the JavaScript collector's thread-suspend signal off SIGUSR1 with the engine's own call, the
// way the application does for itself. The engine's option parser would report the environment
// variable for the same choice as an invalid option.
//
// Any other program started meanwhile gets the library too: there it does nothing. In every
// process it takes itself out of LD_PRELOAD, so that what that process starts loads it no more.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

static void drop_self_from_preload(void) {
  Dl_info self;
  const char* list = getenv("LD_PRELOAD");
  if (!list || !dladdr((void*)&drop_self_from_preload, &self) || !self.dli_fname) return;
  const size_t length = strlen(list);
  char* kept = malloc(length + 1);
  if (!kept) return;
  size_t used = 0;
  // Entries are separated by colons or spaces, as the dynamic loader reads them.
  for (const char* at = list; *at;) {
    const size_t n = strcspn(at, ": ");
    if (n > 0 && !(strlen(self.dli_fname) == n && strncmp(at, self.dli_fname, n) == 0)) {
      if (used) kept[used++] = ':';
      memcpy(kept + used, at, n);
      used += n;
    }
    at += n;
    if (*at) ++at;
  }
  kept[used] = '\0';
  if (used)
    setenv("LD_PRELOAD", kept, 1);
  else
    unsetenv("LD_PRELOAD");
  free(kept);
}

__attribute__((constructor)) static void move_collector_signal(void) {
  bool (*configure)(int) = (bool (*)(int))dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC");
  if (configure) configure(SIGPWR);
  drop_self_from_preload();
}
