#include "app/sin_pantalla.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log/registro.h"
#include "platform/aplicacion.h"

namespace rq {
namespace {

// Menu lines keep their values; nothing shows them.
struct ItemMenuGuardado final : ItemMenu {
  void setTitulo(const std::string& nuevo) override { titulo = nuevo; }
  void setMarcado(bool nuevo) override { marcado = nuevo; }
  void setDestino(std::weak_ptr<DestinoMenu> nuevo) override { destino = std::move(nuevo); }

  std::string titulo;
  bool marcado = false;
  std::weak_ptr<DestinoMenu> destino;
};

struct MenuGuardado final : Menu {
  void agregar(std::shared_ptr<ItemMenu> item) override { items.push_back(std::move(item)); }

  std::vector<std::shared_ptr<ItemMenu>> items;
};

// A status item without a button: there is no tray to show it in.
struct ItemSinBoton final : ItemEstado {
  BotonEstado* boton() override { return nullptr; }
  void setMenu(std::shared_ptr<Menu> nuevo) override { menu = std::move(nuevo); }

  std::shared_ptr<Menu> menu;
};

// Says in the log when the socket cannot go beside the lock: a path too long for a socket's
// address would otherwise leave later starts unheard without a word.
void anotarLugarDeLlamadas(const archivos::Ruta& candado, const std::optional<archivos::Ruta>& lugar) {
  archivos::Ruta junto = candado;
  junto.replace_extension(".llamada");
  if (lugar == junto) return;
  std::string linea = "la ruta " + junto.string() + " no cabe en la dirección de un socket; ";
  linea += lugar ? "se escuchan las llamadas en " + lugar->string() : std::string("no se escuchan llamadas");
  Registro::anotar(linea);
}

}  // namespace

std::size_t SistemaPropio::instancias(const std::string& identificador) {
  const std::size_t n = candado_.instancias(identificador);
  if (n == 0) return n;
  // The running instance listens beside the lock file it holds, wherever the platform let it
  // take one (or in the program's own folder when that path is too long for a socket), so a later
  // start finds it there.
  const std::optional<archivos::Ruta> lugar = llamada::lugar(candado_.archivo(), candado_.carpetaPropia());
  bool alguienAtiende = false;
  {
    Cerrojo cerrojo(mutex_);
    alguienAtiende = static_cast<bool>(alLlamar_);
  }
  if (n == 1 && alguienAtiende) anotarLugarDeLlamadas(candado_.archivo(), lugar);
  if (!lugar) return n;
  const archivos::Ruta& ruta = *lugar;
  if (n >= 2) {
    // The token is for the running agent to use, once: this process must not spend it too.
    const std::string token = entorno("XDG_ACTIVATION_TOKEN").value_or("");
    aplicacion::quitarDelEntorno("XDG_ACTIVATION_TOKEN");
    presenciaDelOtro_ = llamada::llamar(ruta, token);
  } else if (!receptor_ && alguienAtiende) {
    receptor_ = llamada::Receptor::crear(bucle_, ruta, [this](std::string token, Responder responder) {
      AlLlamar alLlamar;
      {
        Cerrojo cerrojo(mutex_);
        alLlamar = alLlamar_;
      }
      if (alLlamar) alLlamar(std::move(token), std::move(responder));
    });
  }
  return n;
}

void SistemaPropio::setAlLlamar(AlLlamar alLlamar) {
  Cerrojo cerrojo(mutex_);
  alLlamar_ = std::move(alLlamar);
}

aplicacion::Informacion SistemaPropio::informacion() { return aplicacion::propia(); }

std::optional<std::string> SistemaPropio::entorno(const char* nombre) { return aplicacion::entorno(nombre); }

EscritorioSinPantalla::EscritorioSinPantalla(BucleEventos& bucle, std::function<void(const std::string&)> anotar)
    : bucle_(bucle), sistema_(bucle), anotar_(std::move(anotar)) {
  // Nothing to bring forward: a later start hears that there is nothing to see.
  sistema_.setAlLlamar([](std::string, Responder responder) { responder(Presencia::sinPantalla); });
}

void EscritorioSinPantalla::terminar(int codigo) { bucle_.terminar(codigo); }

int EscritorioSinPantalla::correr() {
  const int codigo = bucle_.correr();
  // However the loop ended (a signal, "Salir"), a later start must not find a socket that nobody
  // answers any more.
  sistema_.dejarDeEscuchar();
  return codigo;
}

Ejecutor& EscritorioSinPantalla::principal() { return bucle_; }

std::size_t EscritorioSinPantalla::instancias(const std::string& identificador) {
  return sistema_.instancias(identificador);
}

aplicacion::Informacion EscritorioSinPantalla::informacion() { return sistema_.informacion(); }

std::optional<std::string> EscritorioSinPantalla::entorno(const char* nombre) { return sistema_.entorno(nombre); }

void EscritorioSinPantalla::alerta(const std::string& mensaje, const std::string& informativo) {
  std::fprintf(stderr, "%s\n%s\n", mensaje.c_str(), informativo.c_str());
  std::fflush(stderr);
  if (anotar_) anotar_("aviso que nadie vio, sin pantalla: " + mensaje);
}

void EscritorioSinPantalla::abrirUrl(const std::string& url) {
  std::fprintf(stderr, "Sin pantalla: abrí %s en el navegador.\n", url.c_str());
  std::fflush(stderr);
}

std::unique_ptr<ItemEstado> EscritorioSinPantalla::crearItemEstado() { return std::make_unique<ItemSinBoton>(); }

std::shared_ptr<Menu> EscritorioSinPantalla::crearMenu() { return std::make_shared<MenuGuardado>(); }

std::shared_ptr<ItemMenu> EscritorioSinPantalla::crearItemMenu(const std::string& titulo, Accion,
                                                               const std::string&) {
  auto item = std::make_shared<ItemMenuGuardado>();
  item->setTitulo(titulo);
  return item;
}

std::shared_ptr<ItemMenu> EscritorioSinPantalla::separador() { return std::make_shared<ItemMenuGuardado>(); }

}  // namespace rq
