/* The C API from a C99 program, linked against the shared library: handles,
 * records, the result codes and their edge cases, a listener with a context
 * of its own and what its close delivers, and the debug switch.  Prints
 * "N passed, N failed". */
#define _POSIX_C_SOURCE 200809L

#include <ravelin/ravelin_c.h>
#include <ravelin/version.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int passed = 0;
static int failed = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (cond) {                                                                \
      ++passed;                                                                \
    } else {                                                                   \
      ++failed;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

static void unique_name(char* out, size_t size, const char* tag) {
  static int counter = 0;
  snprintf(out, size, "rvtest-c-%s-%ld-%d", tag, (long)getpid(), counter++);
}

/* The listener's context: the strings it received, joined with '|'.  The
 * lock orders the notification thread's updates before the test's reads
 * while the listener runs. */
struct inbox {
  pthread_mutex_t lock;
  char text[256];
  int strings;
  int released;
};

static int on_string(void* context, const char* data, size_t length) {
  struct inbox* box = (struct inbox*)context;
  size_t used;
  pthread_mutex_lock(&box->lock);
  used = strlen(box->text);
  if (used + length + 2 < sizeof box->text) {
    if (used > 0) box->text[used++] = '|';
    memcpy(box->text + used, data, length);
    box->text[used + length] = '\0';
  }
  ++box->strings;
  pthread_mutex_unlock(&box->lock);
  /* "stop" drops the rest of its block. */
  return length == 4 && memcmp(data, "stop", 4) == 0;
}

static void on_release(void* context) { ++((struct inbox*)context)->released; }

static int strings_received(struct inbox* box) {
  int n;
  pthread_mutex_lock(&box->lock);
  n = box->strings;
  pthread_mutex_unlock(&box->lock);
  return n;
}

/* Waits up to 20 s for the listener to have received `want` strings. */
static int wait_for(struct inbox* box, int want) {
  int i;
  for (i = 0; i < 20000 && strings_received(box) < want; ++i) sleep_ms(1);
  return strings_received(box) >= want;
}

static void test_channel(void) {
  char name[64];
  ravelin_channel* channel = NULL;
  ravelin_channel* bad = (ravelin_channel*)&channel;
  unsigned char buffer[RAVELIN_CAPACITY];
  static unsigned char big[RAVELIN_CAPACITY + 1];
  size_t written = 99, got = 99;
  int wrapped = 99;

  CHECK(strcmp(ravelin_version(), RAVELIN_VERSION_STRING) == 0);

  /* Opening. */
  CHECK(ravelin_open(NULL, &bad) == RAVELIN_E_FAIL && bad == NULL);
  bad = (ravelin_channel*)&channel;
  CHECK(ravelin_open("", &bad) == RAVELIN_E_FAIL && bad == NULL);
  CHECK(ravelin_open("x", NULL) == RAVELIN_E_FAIL);
  unique_name(name, sizeof name, "channel");
  CHECK(ravelin_open(name, &channel) == RAVELIN_OK && channel != NULL);

  /* A record with its NUL, and back. */
  CHECK(ravelin_write(channel, "hello", 6, &written, &wrapped) == RAVELIN_OK);
  CHECK(written == 6 && wrapped == 0);
  CHECK(ravelin_write(channel, NULL, 0, &written, NULL) == RAVELIN_OK && written == 0);
  CHECK(ravelin_read(channel, buffer, sizeof buffer, &got, &wrapped) == RAVELIN_OK);
  CHECK(got == 6 && wrapped == 0 && memcmp(buffer, "hello", 6) == 0);

  /* Range errors move nothing. */
  CHECK(ravelin_write(channel, big, sizeof big, &written, &wrapped) == RAVELIN_E_SHAREDMEMORY);
  CHECK(written == 0 && wrapped == 0);
  CHECK(ravelin_write(channel, "abcdef", 7, NULL, NULL) == RAVELIN_OK);
  CHECK(ravelin_read(channel, buffer, 3, &got, NULL) == RAVELIN_E_SHAREDMEMORY && got == 0);
  CHECK(ravelin_read(channel, buffer, sizeof buffer, &got, NULL) == RAVELIN_OK && got == 7);

  /* A full channel's worth, then one more: the flag says bytes were lost. */
  memset(big, 'b', sizeof big);
  CHECK(ravelin_write(channel, big, RAVELIN_CAPACITY, &written, NULL) == RAVELIN_OK);
  CHECK(written == RAVELIN_CAPACITY);
  CHECK(ravelin_write(channel, "x", 2, NULL, &wrapped) == RAVELIN_OK && wrapped == 1);
  CHECK(ravelin_clear(channel) == RAVELIN_OK);
  CHECK(ravelin_read(channel, buffer, sizeof buffer, &got, &wrapped) == RAVELIN_OK && got == 0);

  /* A null handle or null data is a failure, never a crash. */
  CHECK(ravelin_write(NULL, "x", 2, &written, NULL) == RAVELIN_E_FAIL && written == 0);
  CHECK(ravelin_write(channel, NULL, 5, NULL, NULL) == RAVELIN_E_FAIL);
  CHECK(ravelin_read(NULL, buffer, sizeof buffer, &got, NULL) == RAVELIN_E_FAIL);
  CHECK(ravelin_read(channel, NULL, 5, NULL, NULL) == RAVELIN_E_FAIL);
  CHECK(ravelin_clear(NULL) == RAVELIN_E_FAIL);
  ravelin_close(NULL);
  ravelin_close(channel);
}

static void test_listener(void) {
  char name[64];
  struct inbox box;
  ravelin_listener* listener = NULL;
  ravelin_listener* second = NULL;
  ravelin_channel* channel = NULL;
  static const char block[] = "one\0stop\0dropped\0";

  memset(&box, 0, sizeof box);
  pthread_mutex_init(&box.lock, NULL);
  unique_name(name, sizeof name, "listener");
  CHECK(ravelin_listener_open(name, RAVELIN_SPLIT, on_string, &box, on_release, &listener) ==
        RAVELIN_OK);
  CHECK(listener != NULL);
  /* One listener per channel; the failed one never calls release. */
  CHECK(ravelin_listener_open(name, RAVELIN_SPLIT, on_string, &box, on_release, &second) ==
        RAVELIN_E_FAIL);
  CHECK(second == NULL && box.released == 0);

  CHECK(ravelin_open(name, &channel) == RAVELIN_OK);
  CHECK(ravelin_write(channel, block, sizeof block - 1, NULL, NULL) == RAVELIN_OK);
  CHECK(wait_for(&box, 2));
  CHECK(ravelin_write(channel, "later", 6, NULL, NULL) == RAVELIN_OK);
  CHECK(wait_for(&box, 3));
  ravelin_listener_close(listener);
  CHECK(strcmp(box.text, "one|stop|later") == 0);
  CHECK(box.strings == 3);
  CHECK(box.released == 1);
  ravelin_close(channel);
  pthread_mutex_destroy(&box.lock);
}

/* The close's delivery: a listener that closes itself on "close-me". */
struct closing {
  ravelin_listener* self;
  struct inbox box;
};

static int on_string_closing(void* context, const char* data, size_t length) {
  struct closing* c = (struct closing*)context;
  on_string(&c->box, data, length);
  /* During the delivery at close, this call returns at once. */
  if (length == 8 && memcmp(data, "close-me", 8) == 0) ravelin_listener_close(c->self);
  return 0;
}

static void on_release_closing(void* context) { ++((struct closing*)context)->box.released; }

static void test_close_delivers(void) {
  char name[64];
  struct closing c;
  ravelin_channel* channel = NULL;
  static const char held[] = "one\0close-me\0two\0";
  int round;

  /* Written before the listener starts, and not the process's first
   * listener (test_listener ran one): the thread waits for a write, so the
   * close is what delivers these. */
  memset(&c, 0, sizeof c);
  unique_name(name, sizeof name, "held");
  CHECK(ravelin_open(name, &channel) == RAVELIN_OK);
  CHECK(ravelin_write(channel, held, sizeof held - 1, NULL, NULL) == RAVELIN_OK);
  CHECK(ravelin_listener_open(name, RAVELIN_SPLIT, on_string_closing, &c, on_release_closing,
                              &c.self) == RAVELIN_OK);
  ravelin_listener_close(c.self);
  CHECK(strcmp(c.box.text, "one|close-me|two") == 0);
  CHECK(c.box.released == 1);
  ravelin_close(channel);

  /* A record written just before the close, whoever drains it. */
  for (round = 0; round < 20; ++round) {
    struct inbox box;
    ravelin_listener* listener = NULL;
    memset(&box, 0, sizeof box);
    unique_name(name, sizeof name, "just-before");
    CHECK(ravelin_listener_open(name, RAVELIN_SPLIT, on_string, &box, on_release, &listener) ==
          RAVELIN_OK);
    CHECK(ravelin_open(name, &channel) == RAVELIN_OK);
    CHECK(ravelin_write(channel, "a", 2, NULL, NULL) == RAVELIN_OK);
    CHECK(ravelin_write(channel, "b", 2, NULL, NULL) == RAVELIN_OK);
    ravelin_listener_close(listener);
    CHECK(strcmp(box.text, "a|b") == 0);
    CHECK(box.released == 1);
    ravelin_close(channel);
  }
}

static void test_debug_switch(void) {
  /* Off: nothing is written and the result is success.  Nothing reaches
   * "DebugOutput" from here, where a viewer may be attached. */
  ravelin_debug_off();
  CHECK(ravelin_debug_print("off %d", 1) == RAVELIN_OK);
  CHECK(RAVELIN_C_DEBUG("off %s", "too") == RAVELIN_OK);
  CHECK(ravelin_debug_text("off") == RAVELIN_OK);
  ravelin_set_debug_options(RAVELIN_DBGOPT_PID | RAVELIN_DBGOPT_TID);
  CHECK(ravelin_debug_text_ex("file.c", 1, "off") == RAVELIN_OK);
  ravelin_debug_toggle();
  ravelin_debug_toggle();
  CHECK(ravelin_debug_text("still off") == RAVELIN_OK);
}

int main(void) {
  test_channel();
  test_listener();
  test_close_delivers();
  test_debug_switch();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
