/* A stand-in for one of the two installed programs in the installer's checks under Wine, built
 * with the version it reports (-DSTANDIN_VERSION) and its part (-DSTANDIN_SERVICE for the service).
 *   desktop: "--version" prints "tovana-desktop <version>"; otherwise appends "started <version>"
 *            to the file named by TOVANA_STANDIN_LOG and runs until "<that file>.stop" exists
 *            (at most five minutes), as a running program holds its file.
 *   service: with TOVANA_DESKTOP_TOKEN set prints the readiness line, then waits for its input to
 *            end, as the release script's version check expects. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#ifndef STANDIN_VERSION
#error STANDIN_VERSION must be given
#endif

int main(int argc, char** argv) {
#ifdef STANDIN_SERVICE
  (void)argc;
  (void)argv;
  if (getenv("TOVANA_DESKTOP_TOKEN") == NULL) return 2;
  printf("TOVANA_DESKTOP_READY {\"addr\":\"127.0.0.1:9\",\"version\":\"%s\"}\n", STANDIN_VERSION);
  fflush(stdout);
  char buf[256];
  while (fgets(buf, sizeof buf, stdin) != NULL) {
  }
  return 0;
#else
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("tovana-desktop %s\n", STANDIN_VERSION);
    return 0;
  }
  const char* log = getenv("TOVANA_STANDIN_LOG");
  if (log == NULL) return 0;
  FILE* f = fopen(log, "a");
  if (f == NULL) return 3;
  fprintf(f, "started %s\n", STANDIN_VERSION);
  fclose(f);
  char stop[MAX_PATH];
  snprintf(stop, sizeof stop, "%s.stop", log);
  for (int i = 0; i < 3000; ++i) {
    if (GetFileAttributesA(stop) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(100);
  }
  return 0;
#endif
}
