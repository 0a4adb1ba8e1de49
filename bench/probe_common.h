/*
 * What the controller stand-ins of the benchmarks share: the clock, framing
 * and sending, and the answer to a recipe set-up. Header only; each program
 * includes it once.
 */
#pragma once

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

enum { kHeader = 3, kMaxFrame = 65535 };

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;
    data += sent;
    size -= (size_t)sent;
  }
  return 0;
}

static int send_frame(int fd, uint8_t type, const uint8_t* payload, size_t size) {
  static uint8_t frame[kMaxFrame];
  const size_t len = size + kHeader;
  if (len > sizeof frame) return -1;
  frame[0] = (uint8_t)(len >> 8);
  frame[1] = (uint8_t)(len & 0xFF);
  frame[2] = type;
  if (size > 0) memcpy(frame + kHeader, payload, size);
  return send_all(fd, frame, len);
}

/* Answers a recipe set-up: every name gets its type from its form (the
 * daemon asks for registers only). Returns the recipe's data size through
 * `wire_size` and, when `watch` is given, the byte offset of that variable
 * in it through `watch_at` (-1 when absent). */
static int answer_setup(int fd, uint8_t type, const uint8_t* names, size_t size, uint8_t id,
                        size_t* wire_size, const char* watch, long* watch_at) {
  static uint8_t answer[kMaxFrame];
  static char list[kMaxFrame];
  if (size >= sizeof list) return -1;
  memcpy(list, names, size);
  list[size] = '\0';
  size_t len = 0;
  answer[len++] = id;
  *wire_size = 0;
  if (watch != NULL) *watch_at = -1;
  char* save = NULL;
  for (char* name = strtok_r(list, ",", &save); name != NULL; name = strtok_r(NULL, ",", &save)) {
    const char* type_name = "NOT_FOUND";
    size_t bytes = 0;
    if (strstr(name, "bit_registers") != NULL) {
      type_name = "UINT32";
      bytes = 4;
    } else if (strstr(name, "bit_register") != NULL) {
      type_name = "BOOL";
      bytes = 1;
    } else if (strstr(name, "int_register") != NULL) {
      type_name = "INT32";
      bytes = 4;
    } else if (strstr(name, "double_register") != NULL) {
      type_name = "DOUBLE";
      bytes = 8;
    }
    if (watch != NULL && strcmp(name, watch) == 0) *watch_at = (long)*wire_size;
    const size_t name_len = strlen(type_name);
    if (len + name_len + 1 > sizeof answer - kHeader) return -1;
    if (len > 1) answer[len++] = ',';
    memcpy(answer + len, type_name, name_len);
    len += name_len;
    *wire_size += bytes;
  }
  return send_frame(fd, type, answer, len);
}

static int compare_i64(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return x < y ? -1 : x > y;
}
