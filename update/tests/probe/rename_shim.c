// Preloaded into the update probe: renames as a file system without folder exchange does them
// (NFS, CIFS, older ZFS), and, on request, a kill or a failure at the steps of the swap that
// then takes two renames.
//
//   MURLA_SHIM_INSTALLED  the installed folder, as an absolute path
//   MURLA_SHIM_RENAME     kill-aside: the process is killed right after the installed folder is
//                         moved aside;
//                         fail-new-in: moving the new tree into its place fails;
//                         fail-in: moving anything into its place fails (the put-back too)

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* setting(const char* name) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? v : NULL;
}

static int mode_is(const char* mode) {
  const char* m = setting("MURLA_SHIM_RENAME");
  return m != NULL && strcmp(m, mode) == 0;
}

// The absolute path of `path` relative to the folder `at`.
static void absolute(int at, const char* path, char* out, size_t size) {
  if (path[0] == '/' || at == AT_FDCWD) {
    snprintf(out, size, "%s", path);
    return;
  }
  char link[64];
  char folder[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", at);
  const ssize_t n = readlink(link, folder, sizeof folder - 1);
  folder[n > 0 ? n : 0] = '\0';
  snprintf(out, size, "%s/%s", folder, path);
}

static int ends_with(const char* s, const char* tail) {
  const size_t a = strlen(s), b = strlen(tail);
  return a >= b && strcmp(s + a - b, tail) == 0;
}

// Whether a rename from `from` to `to` (absolute) fails here.
static int refused(const char* from, const char* to) {
  const char* installed = setting("MURLA_SHIM_INSTALLED");
  if (installed == NULL || strcmp(to, installed) != 0) return 0;
  return mode_is("fail-in") || (mode_is("fail-new-in") && !ends_with(from, "/old"));
}

static int checked(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  char from[PATH_MAX + 256], to[PATH_MAX + 256];
  absolute(olddirfd, oldpath, from, sizeof from);
  absolute(newdirfd, newpath, to, sizeof to);
  if (refused(from, to)) {
    errno = EIO;
    return -1;
  }
  const int r = real(olddirfd, oldpath, newdirfd, newpath, flags);
  const char* installed = setting("MURLA_SHIM_INSTALLED");
  if (r == 0 && installed != NULL && mode_is("kill-aside") && strcmp(from, installed) == 0) {
    fflush(NULL);
    raise(SIGKILL);
  }
  return r;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  return checked(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  return checked(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) { return checked(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0); }
