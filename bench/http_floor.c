/* The floor of serving one XML-RPC call over HTTP/1.1: one epoll thread that
 * reads each request's header section and Content-Length body from kept-alive
 * connections and answers a fixed methodResponse, reading no XML. It does what
 * a server cannot avoid, so that bench/http_bench.py can set the daemon's
 * calls a second against it.
 *
 *   http_floor PORT       (listens on 127.0.0.1; prints "listening" when ready)
 */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_FDS 65536
#define BUFFER 16384

static const char kBody[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse><params><param><value><i4>0</i4></value>"
    "</param></params></methodResponse>\r\n";

struct conn {
  char in[BUFFER];
  size_t have;
};

static struct conn* conns[MAX_FDS];

/* Length of the whole request at the start of `c`, or 0 while incomplete;
 * -1 when it cannot be served. */
static long requestLength(const struct conn* c) {
  const char* end = NULL;
  for (size_t i = 3; i < c->have; ++i) {
    if (c->in[i - 3] == '\r' && c->in[i - 2] == '\n' && c->in[i - 1] == '\r' && c->in[i] == '\n') {
      end = c->in + i + 1;
      break;
    }
  }
  if (end == NULL) return c->have >= BUFFER ? -1 : 0;
  long length = 0;
  for (const char* p = c->in; p < end; ++p) {
    if ((p == c->in || p[-1] == '\n') && strncasecmp(p, "content-length:", 15) == 0) {
      length = strtol(p + 15, NULL, 10);
      break;
    }
  }
  const long head = end - c->in;
  if (length < 0 || head + length > BUFFER) return -1;
  return head + length <= (long)c->have ? head + length : 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: http_floor PORT\n");
    return 2;
  }
  char response[512];
  const int response_length =
      snprintf(response, sizeof(response),
               "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: %zu\r\n\r\n%s",
               sizeof(kBody) - 1, kBody);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listener, 1024) != 0) {
    perror("http_floor");
    return 1;
  }
  const int ep = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &event);
  printf("listening\n");
  fflush(stdout);
  struct epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (;;) {
          const int client = accept4(listener, NULL, NULL, SOCK_NONBLOCK);
          if (client < 0) break;
          if (client >= MAX_FDS) {
            close(client);
            continue;
          }
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          conns[client] = calloc(1, sizeof(struct conn));
          struct epoll_event e = {.events = EPOLLIN, .data.fd = client};
          epoll_ctl(ep, EPOLL_CTL_ADD, client, &e);
        }
        continue;
      }
      struct conn* c = conns[fd];
      const ssize_t got = read(fd, c->in + c->have, BUFFER - c->have);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        close(fd);
        free(c);
        conns[fd] = NULL;
        continue;
      }
      c->have += (size_t)got;
      long length;
      while ((length = requestLength(c)) > 0) {
        if (write(fd, response, (size_t)response_length) != response_length) break;
        memmove(c->in, c->in + length, c->have - (size_t)length);
        c->have -= (size_t)length;
      }
      if (length < 0) {
        close(fd);
        free(c);
        conns[fd] = NULL;
      }
    }
  }
}
