/*
 * latency_probe: a controller stand-in that measures how long a client's
 * write takes to reach the controller. It listens on 127.0.0.1, accepts one
 * daemon, answers its set-up (protocol version, controller version, the two
 * recipes, start) and streams output data packages on an absolute schedule
 * at --rate Hz, timestamping every input data package that comes back.
 *
 * The client writes, into the watched integer register, its own
 * CLOCK_MONOTONIC time in microseconds modulo 2^31, taken just before it
 * sends the write. Each input package whose watched value differs from the
 * one before carries a new write: the probe prints "change VALUE T_US" with
 * its time of receipt in the same form, so that the client can find, for
 * each of its writes, the first package that carried it or a later one
 * (writes within one period overwrite each other before they are sent).
 * Both clocks are the same machine's CLOCK_MONOTONIC.
 *
 * After --warmup seconds of streaming it prints "measuring", measures for
 * --seconds, prints the changes within that time and then one line:
 *
 *   asked_hz=F outputs=N inputs=N ratio=R changes=N p50_ms=A p99_ms=B
 *   max_ms=C late_sends=N
 *
 * asked_hz is the frequency of the daemon's output set-up; ratio is input
 * packages per output package; changes the input packages that carried a new
 * value, with the percentiles of their age (receipt less value: the latency
 * of the newest write in each package only); late_sends the output packages
 * the probe itself sent more than a period late.
 *
 *   latency_probe [--port P] [--rate HZ] [--seconds S] [--warmup S]
 *                 [--watch NAME] [--fifo PRIORITY]
 *
 * --watch names the input variable (default input_int_register0; an INT32);
 * --fifo runs the probe under SCHED_FIFO when allowed (a note on standard
 * error when not), so that its own timestamps are taken on time.
 * Exits 1 when the set-up or the connection fails before the measurement
 * ends, or when the input recipe lacks the watched variable.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "probe_common.h"

enum { kMaxWrites = 1 << 20 };

static uint32_t change_values[kMaxWrites];
static uint32_t change_times[kMaxWrites];

static int fail(const char* what) {
  fprintf(stderr, "latency_probe: %s\n", what);
  return 1;
}


static double percentile_ms(const int64_t* sorted, long count, double fraction) {
  if (count <= 0) return 0.0;
  return sorted[(size_t)((double)(count - 1) * fraction)] / 1e6;
}

int main(int argc, char** argv) {
  int port = 30004, fifo = 0;
  double rate = 50.0, seconds = 5.0, warmup = 1.0;
  const char* watch = "input_int_register0";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) {
      port = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--rate") == 0) {
      rate = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--seconds") == 0) {
      seconds = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--warmup") == 0) {
      warmup = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--watch") == 0) {
      watch = argv[i + 1];
    } else if (strcmp(argv[i], "--fifo") == 0) {
      fifo = atoi(argv[i + 1]);
    } else {
      return fail("usage: latency_probe [--port P] [--rate HZ] [--seconds S] [--warmup S] [--watch NAME] "
                  "[--fifo PRIO]");
    }
  }
  if (!(rate > 0.0) || !(seconds > 0.0) || warmup < 0.0) return fail("bad rate, seconds or warmup");
  if (fifo > 0) {
    struct sched_param param = {.sched_priority = fifo};
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
      fprintf(stderr, "latency_probe: not under SCHED_FIFO: %s\n", strerror(errno));
  }

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1) != 0)
    return fail("cannot listen");
  printf("listening\n");
  fflush(stdout);
  const int fd = accept(listener, NULL, NULL);
  if (fd < 0) return fail("cannot accept");
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  static uint8_t buffer[1 << 17];
  static uint8_t output[kMaxFrame];
  static int64_t latencies[kMaxWrites];
  size_t have = 0, output_size = 0, input_size = 0;
  long watch_at = -1;
  uint8_t output_id = 0, input_id = 0, next_id = 1;
  int streaming = 0, measuring = 0;
  double asked_hz = 0.0;
  const int64_t period = (int64_t)(1e9 / rate);
  int64_t base = 0, tick = 0, measure_from = 0, measure_to = 0;
  long outputs = 0, inputs = 0, writes = 0, late_sends = 0;
  uint32_t last_value = 0;
  int done = 0;

  while (!done) {
    /* Waits for data until the next tick is due (or without end before the
     * start), with a nanosecond deadline. */
    struct timespec timeout, *wait = NULL;
    const int64_t due = base + tick * period;
    if (streaming) {
      const int64_t left = due - now_ns();
      timeout.tv_sec = left > 0 ? left / 1000000000 : 0;
      timeout.tv_nsec = left > 0 ? left % 1000000000 : 0;
      wait = &timeout;
    }
    struct pollfd entry = {fd, POLLIN, 0};
    const int ready = ppoll(&entry, 1, wait, NULL);
    if (ready < 0 && errno != EINTR) return fail("poll failed");
    if (ready > 0) {
      const ssize_t count = recv(fd, buffer + have, sizeof buffer - have, 0);
      if (count <= 0) return fail("the daemon closed the connection");
      const int64_t received = now_ns();
      have += (size_t)count;
      size_t at = 0;
      while (have - at >= kHeader) {
        const size_t len = ((size_t)buffer[at] << 8) | buffer[at + 1];
        if (len < kHeader) return fail("malformed frame");
        if (len > have - at) break;
        const uint8_t type = buffer[at + 2];
        const uint8_t* payload = buffer + at + kHeader;
        const size_t size = len - kHeader;
        int rc = 0;
        if (type == 'V') {
          const uint8_t yes = 1;
          rc = send_frame(fd, 'V', &yes, 1);
        } else if (type == 'v') {
          const uint8_t version[16] = {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
          rc = send_frame(fd, 'v', version, sizeof version);
        } else if (type == 'I') {
          input_id = next_id++;
          rc = answer_setup(fd, 'I', payload, size, input_id, &input_size, watch, &watch_at);
          if (rc == 0 && watch_at < 0) return fail("the input recipe lacks the watched variable");
        } else if (type == 'O' && size >= 8) {
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | payload[i];
          memcpy(&asked_hz, &bits, sizeof asked_hz);
          output_id = next_id++;
          rc = answer_setup(fd, 'O', payload + 8, size - 8, output_id, &output_size, NULL, NULL);
        } else if (type == 'S') {
          const uint8_t yes = 1;
          rc = send_frame(fd, 'S', &yes, 1);
          if (!streaming) {
            streaming = 1;
            base = now_ns();
            tick = 1;
            measure_from = base + (int64_t)(warmup * 1e9);
            measure_to = measure_from + (int64_t)(seconds * 1e9);
          }
        } else if (type == 'P') {
          const uint8_t yes = 1;
          rc = send_frame(fd, 'P', &yes, 1);
          streaming = 0;
        } else if (type == 'U' && size == 1 + input_size && payload[0] == input_id) {
          const uint8_t* v = payload + 1 + watch_at;
          const uint32_t value = ((uint32_t)v[0] << 24) | ((uint32_t)v[1] << 16) | ((uint32_t)v[2] << 8) | v[3];
          const int in_window = received >= measure_from && received < measure_to;
          if (in_window) ++inputs;
          if (value != last_value) {
            last_value = value;
            if (in_window && value != 0 && writes < kMaxWrites) {
              const uint32_t now_us = (uint32_t)((received / 1000) & 0x7FFFFFFF);
              change_values[writes] = value;
              change_times[writes] = now_us;
              latencies[writes++] = (int64_t)((now_us - value) & 0x7FFFFFFF) * 1000;
            }
          }
        }
        if (rc != 0) return fail("cannot answer");
        at += len;
      }
      memmove(buffer, buffer + at, have - at);
      have -= at;
    }
    if (streaming && now_ns() >= due) {
      const int64_t sent = now_ns();
      if (sent - due > period) ++late_sends;
      output[0] = output_id;
      memset(output + 1, 0, output_size);
      if (send_frame(fd, 'U', output, 1 + output_size) != 0) return fail("cannot stream");
      if (sent >= measure_from && sent < measure_to) {
        if (!measuring) {
          measuring = 1;
          printf("measuring\n");
          fflush(stdout);
        }
        ++outputs;
      }
      ++tick;
      if (sent >= measure_to) done = 1;
    }
  }

  for (long i = 0; i < writes; ++i) printf("change %u %u\n", change_values[i], change_times[i]);
  qsort(latencies, (size_t)writes, sizeof latencies[0], compare_i64);
  printf("asked_hz=%g outputs=%ld inputs=%ld ratio=%.4f changes=%ld p50_ms=%.3f p99_ms=%.3f max_ms=%.3f "
         "late_sends=%ld\n",
         asked_hz, outputs, inputs, outputs > 0 ? (double)inputs / (double)outputs : 0.0, writes,
         percentile_ms(latencies, writes, 0.5), percentile_ms(latencies, writes, 0.99),
         writes > 0 ? latencies[writes - 1] / 1e6 : 0.0, late_sends);
  close(fd);
  close(listener);
  return 0;
}
