// In WebKit's processes (those that hold its JavaScript engine: the web and network processes),
// every file and folder made from the start on is the user's alone, whatever the umask the
// application was started with: the web data, the local storage, the caches and their indexes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/stat.h>

__attribute__((constructor)) static void private_files(void) {
  if (dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC")) umask(077);
}
