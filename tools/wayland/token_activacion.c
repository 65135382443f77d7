/* rq-token-activacion: asks the Wayland compositor for an xdg-activation token, as a launcher
 * does before it starts a program, and prints it on one line. The GUI tests hand it to a later
 * start of the agent as XDG_ACTIVATION_TOKEN. Exit status 1 when the compositor offers no
 * xdg-activation (weston 10) or gives no token. */
#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"

static struct xdg_activation_v1* activacion = NULL;
static char token[512];
static int listo = 0;

static void global(void* datos, struct wl_registry* registro, uint32_t nombre, const char* interfaz,
                   uint32_t version) {
  (void)datos;
  (void)version;
  if (strcmp(interfaz, xdg_activation_v1_interface.name) == 0) {
    activacion = wl_registry_bind(registro, nombre, &xdg_activation_v1_interface, 1);
  }
}

static void global_quitado(void* datos, struct wl_registry* registro, uint32_t nombre) {
  (void)datos;
  (void)registro;
  (void)nombre;
}

static const struct wl_registry_listener oyente_registro = {global, global_quitado};

static void hecho(void* datos, struct xdg_activation_token_v1* t, const char* valor) {
  (void)datos;
  (void)t;
  snprintf(token, sizeof token, "%s", valor);
  listo = 1;
}

static const struct xdg_activation_token_v1_listener oyente_token = {hecho};

int main(void) {
  struct wl_display* pantalla = wl_display_connect(NULL);
  if (pantalla == NULL) {
    fprintf(stderr, "rq-token-activacion: no hay compositor Wayland\n");
    return 1;
  }
  struct wl_registry* registro = wl_display_get_registry(pantalla);
  wl_registry_add_listener(registro, &oyente_registro, NULL);
  wl_display_roundtrip(pantalla);
  if (activacion == NULL) {
    fprintf(stderr, "rq-token-activacion: el compositor no ofrece xdg-activation\n");
    return 1;
  }
  struct xdg_activation_token_v1* pedido = xdg_activation_v1_get_activation_token(activacion);
  xdg_activation_token_v1_add_listener(pedido, &oyente_token, NULL);
  xdg_activation_token_v1_set_app_id(pedido, "com.tarsen.rivivu-quibel");
  xdg_activation_token_v1_commit(pedido);
  while (!listo && wl_display_dispatch(pantalla) != -1) {
  }
  if (!listo) return 1;
  printf("%s\n", token);
  /* The token outlives this client: it is the later start's to hand on. */
  wl_display_disconnect(pantalla);
  return 0;
}
