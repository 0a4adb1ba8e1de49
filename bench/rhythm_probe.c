/*
 * rhythm_probe: a controller stand-in that measures how well the daemon keeps
 * the stream's rhythm. It listens on 127.0.0.1, accepts one daemon, answers
 * its set-up (protocol version, controller version, the two recipes, start)
 * and then streams output data packages of the daemon's output recipe on an
 * absolute schedule at --rate Hz, timestamping every input data package that
 * comes back. After --warmup seconds of streaming it measures for --seconds
 * and prints one line:
 *
 *   outputs=N inputs=N ratio=R longest_gap_ms=G gaps_over_2_periods=N
 *   latency_p99_ms=L latency_max_ms=M late_sends=N
 *   daemon_longest_gap_ms=G daemon_gaps_over_2_periods=N
 *
 * ratio is input packages per output package, the longest gap the longest
 * time between two input packages, latency the time from an output
 * package's send to the next input package, late_sends the output packages
 * the probe itself sent more than a period late (then the probe, not the
 * daemon, lost the rhythm). The daemon_ figures leave out the gaps during
 * which the probe sent an output package more than half a period late.
 *
 *   rhythm_probe [--port P] [--rate HZ] [--seconds S] [--warmup S]
 *                [--cpu N] [--fifo PRIORITY]
 *
 * --cpu pins the probe to one core; --fifo runs it under SCHED_FIFO when
 * allowed (a note on standard error when not). Exits 1 when the set-up or
 * the connection fails before the measurement ends.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "probe_common.h"

enum { kMaxInputs = 1 << 20 };

static int fail(const char* what) {
  fprintf(stderr, "rhythm_probe: %s\n", what);
  return 1;
}


int main(int argc, char** argv) {
  int port = 30004, cpu = -1, fifo = 0;
  double rate = 500.0, seconds = 10.0, warmup = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) {
      port = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--rate") == 0) {
      rate = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--seconds") == 0) {
      seconds = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--warmup") == 0) {
      warmup = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--cpu") == 0) {
      cpu = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--fifo") == 0) {
      fifo = atoi(argv[i + 1]);
    } else {
      return fail("usage: rhythm_probe [--port P] [--rate HZ] [--seconds S] [--warmup S] [--cpu N] [--fifo PRIO]");
    }
  }
  if (!(rate > 0.0) || !(seconds > 0.0) || warmup < 0.0) return fail("bad rate, seconds or warmup");
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) fprintf(stderr, "rhythm_probe: not pinned: %s\n", strerror(errno));
  }
  if (fifo > 0) {
    struct sched_param param = {.sched_priority = fifo};
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
      fprintf(stderr, "rhythm_probe: not under SCHED_FIFO: %s\n", strerror(errno));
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
  static int64_t input_times[kMaxInputs];
  static int64_t latencies[kMaxInputs];
  static int64_t late_times[kMaxInputs]; /* sends more than half a period late */
  long late_count = 0;
  size_t have = 0, output_size = 0, input_size = 0;
  uint8_t output_id = 0, input_id = 0, next_id = 1;
  int streaming = 0;
  const int64_t period = (int64_t)(1e9 / rate);
  int64_t base = 0, tick = 0, measure_from = 0, measure_to = 0, last_send = 0;
  long outputs = 0, inputs = 0, late_sends = 0;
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
          rc = answer_setup(fd, 'I', payload, size, input_id, &input_size, NULL, NULL);
        } else if (type == 'O' && size >= 8) {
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
          if (received >= measure_from && received < measure_to && inputs < kMaxInputs) {
            input_times[inputs] = received;
            latencies[inputs] = received - last_send;
            ++inputs;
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
      if (sent - due > period / 2 && late_count < kMaxInputs) late_times[late_count++] = sent;
      output[0] = output_id;
      memset(output + 1, 0, output_size);
      output[1] = (uint8_t)(tick & 1); /* the first word's lowest bit toggles */
      if (send_frame(fd, 'U', output, 1 + output_size) != 0) return fail("cannot stream");
      last_send = sent;
      if (sent >= measure_from && sent < measure_to) ++outputs;
      ++tick;
      if (sent >= measure_to) done = 1;
    }
  }

  int64_t longest_gap = 0, daemon_longest_gap = 0;
  long over_two = 0, daemon_over_two = 0, late = 0;
  for (long i = 1; i < inputs; ++i) {
    const int64_t gap = input_times[i] - input_times[i - 1];
    if (gap > longest_gap) longest_gap = gap;
    if (gap > 2 * period) ++over_two;
    /* A late send within the gap (or the period before it) explains it. */
    while (late < late_count && late_times[late] < input_times[i - 1] - period) ++late;
    const int probe_late = late < late_count && late_times[late] <= input_times[i];
    if (probe_late) continue;
    if (gap > daemon_longest_gap) daemon_longest_gap = gap;
    if (gap > 2 * period) ++daemon_over_two;
  }
  qsort(latencies, (size_t)inputs, sizeof latencies[0], compare_i64);
  const double p99 = inputs > 0 ? latencies[(size_t)((double)(inputs - 1) * 0.99)] / 1e6 : 0.0;
  const double worst = inputs > 0 ? latencies[inputs - 1] / 1e6 : 0.0;
  printf("outputs=%ld inputs=%ld ratio=%.4f longest_gap_ms=%.2f gaps_over_2_periods=%ld latency_p99_ms=%.3f "
         "latency_max_ms=%.3f late_sends=%ld daemon_longest_gap_ms=%.2f daemon_gaps_over_2_periods=%ld\n",
         outputs, inputs, outputs > 0 ? (double)inputs / (double)outputs : 0.0, longest_gap / 1e6, over_two, p99,
         worst, late_sends, daemon_longest_gap / 1e6, daemon_over_two);
  close(fd);
  close(listener);
  return 0;
}
