// A desktop that records what the shell asks of it, in order, and lets a test choose menu lines
// as a user would. Its main queue holds posted tasks until the test runs them on its own thread,
// which stands in for the main thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/escritorio.h"
#include "platform/error.h"

namespace rq::prueba {

class ColaManual final : public Ejecutor {
 public:
  void async(Tarea tarea) override {
    std::lock_guard lock(mutex_);
    tareas_.push_back(std::move(tarea));
  }
  // Runs the tasks posted so far (and those they post), on the calling thread.
  void correrPendientes() {
    for (;;) {
      Tarea tarea;
      {
        std::lock_guard lock(mutex_);
        if (tareas_.empty()) return;
        tarea = std::move(tareas_.front());
        tareas_.pop_front();
      }
      tarea();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<Tarea> tareas_;
};

class EscritorioGrabador final : public Escritorio {
 public:
  struct Item final : ItemMenu {
    std::string titulo;
    Accion accion = Accion::ninguna;
    std::string tecla;
    bool separador = false;
    bool marcado = false;
    bool conDestino = false;
    std::weak_ptr<DestinoMenu> destino;

    void setTitulo(const std::string& nuevo) override { titulo = nuevo; }
    void setMarcado(bool nuevo) override { marcado = nuevo; }
    void setDestino(std::weak_ptr<DestinoMenu> nuevo) override {
      destino = std::move(nuevo);
      conDestino = true;
    }
  };

  struct MenuGrabado final : Menu {
    std::vector<std::shared_ptr<Item>> items;
    void agregar(std::shared_ptr<ItemMenu> item) override {
      items.push_back(std::static_pointer_cast<Item>(std::move(item)));
    }
  };

  struct Estado final : ItemEstado, BotonEstado {
    EscritorioGrabador* escritorio = nullptr;
    bool conBoton = true;
    std::string simbolo, descripcion, tooltip;
    std::shared_ptr<MenuGrabado> menu;

    BotonEstado* boton() override { return conBoton ? this : nullptr; }
    void setMenu(std::shared_ptr<Menu> nuevo) override {
      menu = std::static_pointer_cast<MenuGrabado>(std::move(nuevo));
      escritorio->anotarEvento("menu " + std::to_string(menu->items.size()));
    }
    void setImagen(const std::string& s, const std::string& d) override {
      simbolo = s;
      descripcion = d;
      escritorio->anotarEvento("imagen " + s + " | " + d);
    }
    void setTooltip(const std::string& t) override {
      tooltip = t;
      escritorio->anotarEvento("tooltip " + t);
    }
    void mostrar() override { escritorio->anotarEvento("mostrar"); }
    plataforma::Presencia presencia() const override { return escritorio->presencia; }
    void setAlCambiarPresencia(std::function<void()> f) override { alCambiarPresencia = std::move(f); }
    std::function<void()> alCambiarPresencia;
    void setAlPedirOtraBandeja(std::function<void()> f) override { alPedirOtraBandeja = std::move(f); }
    std::function<void()> alPedirOtraBandeja;
  };

  // Inputs.
  std::size_t instanciasCorriendo = 1;
  std::optional<std::string> sinCandado;  // the count cannot be had: instancias() throws this text
  bool itemConBoton = true;
  plataforma::Presencia presencia = plataforma::Presencia::bandeja;  // what the status item shows
  aplicacion::Informacion informacionPropia;
  std::map<std::string, std::string> variables;

  // What happened, in order: "alerta <mensaje> | <informativo>", "terminar <codigo>", ...
  std::vector<std::string> eventos() {
    std::lock_guard lock(mutex_);
    return eventos_;
  }
  void anotarEvento(const std::string& evento) {
    std::lock_guard lock(mutex_);
    eventos_.push_back(evento);
  }
  std::vector<std::string> alertas() {
    std::vector<std::string> salida;
    for (const std::string& e : eventos()) {
      if (e.starts_with("alerta ")) salida.push_back(e.substr(7));
    }
    return salida;
  }
  std::optional<int> codigoTerminar;
  Estado* estado = nullptr;  // the status item, once made
  ColaManual cola;

  // Chooses menu line `numero` (1 to 7) as the platform would: its action goes to its target, and
  // a terminate without a target reaches the application.
  void elegir(std::size_t numero) {
    const std::shared_ptr<Item> item = estado->menu->items.at(numero - 1);
    if (item->conDestino) {
      if (const auto destino = item->destino.lock()) destino->ejecutar(item->accion);
    } else if (item->accion == Accion::terminar) {
      terminar(0);
    }
  }

  void activar() override { anotarEvento("activar"); }
  void terminar(int codigo) override {
    codigoTerminar = codigo;
    anotarEvento("terminar " + std::to_string(codigo));
  }
  int correr() override { return 0; }
  Ejecutor& principal() override { return cola; }
  std::size_t instancias(const std::string& identificador) override {
    anotarEvento("instancias " + identificador);
    if (sinCandado) throw Error("candado", 2, *sinCandado);
    return identificador.empty() ? 0 : instanciasCorriendo;
  }
  aplicacion::Informacion informacion() override { return informacionPropia; }
  std::optional<std::string> entorno(const char* nombre) override {
    const auto it = variables.find(nombre);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  }
  void alerta(const std::string& mensaje, const std::string& informativo) override {
    anotarEvento("alerta " + mensaje + " | " + informativo);
    // What happens on the desktop while the alert is on screen.
    if (duranteAlerta) duranteAlerta();
  }
  void cambiarAlerta(const std::string& informativo) override { anotarEvento("alerta-cambiada " + informativo); }
  std::function<void()> duranteAlerta;
  void abrirUrl(const std::string& url) override { anotarEvento("url " + url); }
  std::unique_ptr<ItemEstado> crearItemEstado() override {
    anotarEvento("item");
    auto item = std::make_unique<Estado>();
    item->escritorio = this;
    item->conBoton = itemConBoton;
    estado = item.get();
    return item;
  }
  std::shared_ptr<Menu> crearMenu() override { return std::make_shared<MenuGrabado>(); }
  std::shared_ptr<ItemMenu> crearItemMenu(const std::string& titulo, Accion accion,
                                          const std::string& tecla) override {
    auto item = std::make_shared<Item>();
    item->titulo = titulo;
    item->accion = accion;
    item->tecla = tecla;
    return item;
  }
  std::shared_ptr<ItemMenu> separador() override {
    auto item = std::make_shared<Item>();
    item->separador = true;
    return item;
  }
  // The session manager as a test sets it: `sesionActiva` is what it reports at start (nothing:
  // no session manager); cambiarSesion() reports a change, as on the main thread.
  std::optional<bool> seguirSesion(std::function<void(bool)> alCambiar) override {
    alCambiarSesion = std::move(alCambiar);
    return sesionActiva;
  }
  void cambiarSesion(bool activa) { alCambiarSesion(activa); }
  std::optional<bool> usuarioDelAsiento(const dueno::Usuario& usuario) override {
    return delAsiento ? delAsiento(usuario) : std::nullopt;
  }
  std::optional<bool> sesionActiva;
  std::function<std::optional<bool>(const dueno::Usuario&)> delAsiento;
  std::function<void(bool)> alCambiarSesion;

 private:
  std::mutex mutex_;
  std::vector<std::string> eventos_;
};

}  // namespace rq::prueba
