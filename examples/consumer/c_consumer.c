/* The C API of an installed Ravelin (ravelin/ravelin_c.h): a listener with a
 * context of its own, a writer on the same channel, and a debug message.
 *
 * Exits with 0 when the listener received every record.  With --quiet the
 * debug switch is turned off, so that a test run leaves "DebugOutput" alone. */
#define _POSIX_C_SOURCE 200809L

#include <ravelin/ravelin_c.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct counter {
  volatile int strings;
};

/* Runs on the notification thread; `data` is not NUL-terminated. */
static int on_string(void* context, const char* data, size_t length) {
  printf("listener: %.*s\n", (int)length, data);
  ++((struct counter*)context)->strings;
  return 0; /* go on with the rest of the block */
}

int main(int argc, char** argv) {
  const int quiet = argc > 1 && strcmp(argv[1], "--quiet") == 0;
  const int records = 3;
  struct counter counter = {0};
  ravelin_listener* listener = NULL;
  ravelin_channel* channel = NULL;
  char name[64];
  char text[64];
  int i, rc;

  printf("Ravelin %s\n", ravelin_version());
  snprintf(name, sizeof name, "c-consumer-example-%ld", (long)getpid());

  rc = ravelin_listener_open(name, RAVELIN_SPLIT, on_string, &counter, NULL, &listener);
  if (rc != RAVELIN_OK) {
    fprintf(stderr, "cannot listen on %s: %d\n", name, rc);
    return 1;
  }
  rc = ravelin_open(name, &channel);
  if (rc != RAVELIN_OK) {
    fprintf(stderr, "cannot open %s: %d\n", name, rc);
    return 1;
  }
  for (i = 1; i <= records; ++i) {
    size_t written = 0;
    int wrapped = 0;
    snprintf(text, sizeof text, "record %d of %d", i, records);
    /* With its NUL: one string for the listener. */
    rc = ravelin_write(channel, text, strlen(text) + 1, &written, &wrapped);
    if (rc < 0) {
      fprintf(stderr, "write failed: %d\n", rc);
      return 1;
    }
  }
  for (i = 0; i < 10000 && counter.strings < records; ++i) {
    struct timespec ms = {0, 1000000L};
    nanosleep(&ms, NULL);
  }
  ravelin_listener_close(listener); /* stops the thread: the counter is ours again */
  ravelin_close(channel);

  if (quiet) ravelin_debug_off();
  ravelin_set_debug_options(RAVELIN_DBGOPT_PID | RAVELIN_DBGOPT_FILE | RAVELIN_DBGOPT_LINE);
  rc = RAVELIN_C_DEBUG("c consumer: %d of %d strings delivered", counter.strings, records);
  if (rc < 0) {
    fprintf(stderr, "debug print failed: %d\n", rc);
    return 1;
  }
  printf("%d of %d strings delivered\n", counter.strings, records);
  return counter.strings == records ? 0 : 1;
}
