/* The floor of the read path on the emulated meter: the same exchange the agent makes (claim,
 * drain, 0x58 and its answer, drain, 0x05 and the records up to 0x03 0x04, release), through
 * libusb alone, with synchronous transfers on one thread: no reader, no event thread, no
 * service. What it takes beyond the two drains' 0.25 s is what the emulated node itself costs
 * (every URB goes to the launcher and back), which no host program on it can go below.
 *
 *     rq-medidor-emulado --sin-pausa -- piso_usb [ROUNDS]
 *
 * Prints one line per round: "descarga <ms>", the download less the drains. HID-class meter
 * (the launcher's default): interrupt endpoints 0x81 in, 0x01 out, 64-byte packets. */
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static libusb_device_handle* medidor;

static double ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* Reads until 0.25 s pass without a packet. */
static void vaciar(void) {
  unsigned char paquete[64];
  int n;
  while (libusb_interrupt_transfer(medidor, 0x81, paquete, sizeof paquete, &n, 250) == 0) {
  }
}

static int enviar(unsigned char comando) {
  unsigned char paquete[64] = {1, comando};
  int n;
  return libusb_interrupt_transfer(medidor, 0x01, paquete, sizeof paquete, &n, 3000);
}

/* The payload bytes of the answer: the first non-empty packet, or, for the records, every
 * packet up to the one that ends with the end mark. -1 on a failed transfer. */
static int recibir(int hastaLaMarca) {
  unsigned char paquete[64];
  int n, total = 0;
  for (;;) {
    if (libusb_interrupt_transfer(medidor, 0x81, paquete, sizeof paquete, &n, 3000) != 0) return -1;
    const int carga = paquete[0];
    if (carga == 0 || carga >= n) continue;
    total += carga;
    if (!hastaLaMarca) return total;
    if (carga >= 2 && paquete[carga - 1] == 0x03 && paquete[carga] == 0x04) return total;
  }
}

int main(int argc, char** argv) {
  const int rondas = argc > 1 ? atoi(argv[1]) : 10;
  libusb_context* contexto;
  if (libusb_init(&contexto) != 0) return 1;
  for (int i = 0; i < 300 && !medidor; ++i) {
    medidor = libusb_open_device_with_vid_pid(contexto, 0x8E14, 0x0900);
    if (!medidor) {
      const struct timespec pausa = {0, 10000000};
      nanosleep(&pausa, NULL);
    }
  }
  if (!medidor) {
    fprintf(stderr, "piso_usb: no aparece el medidor\n");
    return 1;
  }
  libusb_set_auto_detach_kernel_driver(medidor, 1);
  for (int ronda = 0; ronda < rondas; ++ronda) {
    const double inicio = ms();
    if (libusb_claim_interface(medidor, 0) != 0) return 1;
    vaciar();
    if (enviar(0x58) != 0 || recibir(0) < 0) return 1;
    vaciar();
    if (enviar(0x05) != 0 || recibir(1) < 0) return 1;
    libusb_release_interface(medidor, 0);
    printf("descarga %.3f\n", ms() - inicio - 500.0);
    fflush(stdout);
  }
  libusb_close(medidor);
  libusb_exit(contexto);
  return 0;
}
