// Preloaded into a program under test: every change of the environment made off the main thread
// is written as "pid name" to the file named by TIVOK_TEST_ENV_WRITES. Such a change can move the
// environment array while another thread reads it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static char g_record[4096];

__attribute__((constructor)) static void remember_record_file(void) {
  const char* path = getenv("TIVOK_TEST_ENV_WRITES");
  if (path) snprintf(g_record, sizeof g_record, "%s", path);
}

static void note(const char* name) {
  if (!g_record[0] || syscall(SYS_gettid) == getpid()) return;
  const int fd = open(g_record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[512];
  const int n = snprintf(line, sizeof line, "%d %s\n", (int)getpid(), name ? name : "");
  if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

int setenv(const char* name, const char* value, int overwrite) {
  note(name);
  int (*real)(const char*, const char*, int) = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  return real(name, value, overwrite);
}

int unsetenv(const char* name) {
  note(name);
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
  return real(name);
}

int putenv(char* text) {
  note(text);
  int (*real)(char*) = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
  return real(text);
}

int clearenv(void) {
  note("(clearenv)");
  int (*real)(void) = (int (*)(void))dlsym(RTLD_NEXT, "clearenv");
  return real();
}
