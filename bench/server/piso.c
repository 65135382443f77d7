/* The floor the local HTTP service is measured against: one thread, one epoll set, a listener on
 * 127.0.0.1, and for every connection the least an HTTP/1.1 answer can cost. It reads until the
 * end of the header block, writes an answer built once at start, and closes, as the agent does
 * (Connection: close, no keep-alive). Nothing is parsed and no peer is asked about.
 *
 *   piso PORT BODY_FILE [ORIGIN] [retener]
 *
 * BODY_FILE holds the JSON body (the agent's own status answer, say); the answer carries the
 * same headers as the agent's status answer for ORIGIN. With "retener" it answers nothing: each
 * connection is held, what it sends dropped, until the peer leaves, as a read that waits for
 * a reading is (the floor of abandoned long-polls). Prints "escuchando" once it listens. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { maxFd = 65536, trozo = 4096 };

/* How far into "\r\n\r\n" each open connection has read, so a header block split across reads
 * is still seen whole. */
static unsigned char avance[maxFd];

static char respuesta[8192];
static int retener;
static size_t largoRespuesta;

static void cerrar(int fd) {
  avance[fd] = 0;
  close(fd);
}

/* Reads what the connection has; answers and closes once the header block is complete. */
static void leer(int fd) {
  char buf[trozo];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      cerrar(fd);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      const unsigned char a = avance[fd];
      if (a == 5) break;
      if ((a == 0 || a == 2) && c == '\r') {
        avance[fd] = (unsigned char)(a + 1);
      } else if ((a == 1 || a == 3) && c == '\n') {
        avance[fd] = (unsigned char)(a + 1);
      } else {
        avance[fd] = c == '\r' ? 1 : 0;
      }
      if (avance[fd] == 4 && retener) {
        avance[fd] = 5; /* held: the rest is dropped until the peer leaves */
      } else if (avance[fd] == 4) {
        /* The answer is small: one write takes it whole into the socket's buffer. */
        if (write(fd, respuesta, largoRespuesta) < 0) { /* the peer left: nothing to do */
        }
        cerrar(fd);
        return;
      }
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "uso: %s PUERTO CUERPO [ORIGEN]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const char* origen = argc > 3 ? argv[3] : "http://localhost:8765";
  retener = argc > 4 && strcmp(argv[4], "retener") == 0;
  FILE* f = fopen(argv[2], "rb");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  char cuerpo[4096];
  const size_t largo = fread(cuerpo, 1, sizeof cuerpo, f);
  fclose(f);
  int cabecera = snprintf(respuesta, sizeof respuesta,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
                          "Connection: close\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: %s\r\n"
                          "Vary: Origin\r\n\r\n",
                          largo, origen);
  if (cabecera < 0 || (size_t)cabecera + largo > sizeof respuesta) return 1;
  memcpy(respuesta + cabecera, cuerpo, largo);
  largoRespuesta = (size_t)cabecera + largo;

  int escucha = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int si = 1;
  setsockopt(escucha, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
  struct sockaddr_in dir = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1]))};
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(escucha, (struct sockaddr*)&dir, sizeof dir) < 0 || listen(escucha, 4096) < 0) {
    perror("escuchar");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = escucha};
  epoll_ctl(ep, EPOLL_CTL_ADD, escucha, &ev);
  printf("escuchando\n");
  fflush(stdout);

  struct epoll_event listos[256];
  for (;;) {
    int n = epoll_wait(ep, listos, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = listos[i].data.fd;
      if (fd != escucha) {
        leer(fd);
        continue;
      }
      for (;;) {
        int c = accept4(escucha, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        if (c >= maxFd) {
          close(c);
          continue;
        }
        struct epoll_event ec = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ec);
        leer(c); /* the request is usually there already */
      }
    }
  }
}
