/*
 * cycle_floor: the least an exchange cycle of the daemon can cost, for the
 * daemon benchmark to compare against. Against a controller (or the
 * simulator) on 127.0.0.1 it sets up the same two 162-variable recipes as the
 * daemon, starts synchronisation, and then repeats only what every cycle
 * cannot avoid: the pause between cycles, waiting for and reading the next
 * data, and writing one input data package of the full size. It keeps no
 * register image, looks up no name and takes no lock.
 *
 *   cycle_floor [--port P] [--pause-us N]     (defaults 30004 and 80)
 *
 * Prints "running" once synchronisation has started; runs until the
 * connection ends or it is sent SIGTERM or SIGINT. Exits 1 on a failed
 * set-up.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static int fail(const char* what) {
  fprintf(stderr, "cycle_floor: %s\n", what);
  return 1;
}

/* Appends the 162 register names of one direction, joined by commas. */
static size_t append_names(char* out, const char* direction) {
  size_t len = 0;
  len += (size_t)sprintf(out + len, "%s_bit_registers0_to_31,%s_bit_registers32_to_63", direction, direction);
  for (int i = 64; i < 128; ++i) len += (size_t)sprintf(out + len, ",%s_bit_register%d", direction, i);
  for (int i = 0; i < 48; ++i) len += (size_t)sprintf(out + len, ",%s_int_register%d", direction, i);
  for (int i = 0; i < 48; ++i) len += (size_t)sprintf(out + len, ",%s_double_register%d", direction, i);
  return len;
}

static int send_frame(int fd, uint8_t type, const uint8_t* payload, size_t size) {
  uint8_t frame[8192];
  const size_t len = size + 3;
  if (len > sizeof frame) return -1;
  frame[0] = (uint8_t)(len >> 8);
  frame[1] = (uint8_t)(len & 0xFF);
  frame[2] = type;
  memcpy(frame + 3, payload, size);
  return send(fd, frame, len, MSG_NOSIGNAL) == (ssize_t)len ? 0 : -1;
}

/* Reads frames until one of `type` arrives (others are skipped) and returns
 * its first payload byte, or -1 after 5 s, on a closed connection or a
 * malformed frame. Used only while setting up. */
static int await_answer(int fd, uint8_t type) {
  static uint8_t buffer[1 << 17];
  static size_t have = 0;
  const time_t give_up = time(NULL) + 5;
  for (;;) {
    while (have >= 3) {
      const size_t len = ((size_t)buffer[0] << 8) | buffer[1];
      if (len < 3 || (len < 4 && buffer[2] == type)) return -1;
      if (len > have) break;
      const uint8_t frame_type = buffer[2];
      const int first = len > 3 ? buffer[3] : -1;
      memmove(buffer, buffer + len, have - len);
      have -= len;
      if (frame_type == type) return first;
    }
    if (time(NULL) > give_up) return -1;
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 1000) <= 0) continue;
    const ssize_t count = recv(fd, buffer + have, sizeof buffer - have, 0);
    if (count <= 0) return -1;
    have += (size_t)count;
  }
}

int main(int argc, char** argv) {
  int port = 30004;
  long pause_us = 80;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) {
      port = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--pause-us") == 0) {
      pause_us = atol(argv[i + 1]);
    } else {
      return fail("usage: cycle_floor [--port P] [--pause-us N]");
    }
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return fail("cannot connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);

  static uint8_t request[8192];
  const uint8_t version[2] = {0, 1};
  if (send_frame(fd, 'V', version, 2) != 0 || await_answer(fd, 'V') != 1) return fail("version refused");
  size_t len = append_names((char*)request, "input");
  const int input_id = send_frame(fd, 'I', request, len) == 0 ? await_answer(fd, 'I') : -1;
  if (input_id < 0) return fail("input set-up failed");
  const uint8_t frequency[8] = {0x40, 0x49, 0, 0, 0, 0, 0, 0}; /* 50.0 */
  memcpy(request, frequency, sizeof frequency);
  len = sizeof frequency + append_names((char*)request + sizeof frequency, "output");
  if (send_frame(fd, 'O', request, len) != 0 || await_answer(fd, 'O') < 0) return fail("output set-up failed");
  if (send_frame(fd, 'S', NULL, 0) != 0 || await_answer(fd, 'S') != 1) return fail("start refused");
  puts("running");
  fflush(stdout);

  /* One input data package of the full size: id, 2 words, 64 bits, 48
   * integers, 48 doubles. */
  uint8_t input[3 + 1 + 8 + 64 + 48 * 4 + 48 * 8];
  memset(input, 0, sizeof input);
  input[0] = (uint8_t)(sizeof input >> 8);
  input[1] = (uint8_t)(sizeof input & 0xFF);
  input[2] = 'U';
  input[3] = (uint8_t)input_id;

  static uint8_t chunk[4096];
  const struct timespec pause = {pause_us / 1000000, (pause_us % 1000000) * 1000};
  while (!stop_requested) {
    nanosleep(&pause, NULL);
    struct pollfd entry = {fd, POLLIN, 0};
    const int ready = poll(&entry, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) break;
    if (send(fd, input, sizeof input, MSG_NOSIGNAL) != (ssize_t)sizeof input) break;
  }
  close(fd);
  return 0;
}
