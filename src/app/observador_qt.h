// What the Qt desktop's widgets tell whoever watches them. The desktop has one observer, made by
// crearObservador(): in the shipped module one that does nothing (observador_qt.cpp); in the
// build of the module that the integration tests run, their report channel
// (tests/integration/informe_qt.cpp). The widgets only say what happened; how it is written down
// is the observer's business.
//
// Main thread only, like the widgets themselves.
#pragma once

#include <memory>
#include <string>

#include "app/presencia.h"

class QMenu;

namespace rq {

class VentanaEstado;

class ObservadorQt {
 public:
  virtual ~ObservadorQt() = default;

  // A menu or the window that stands in for the tray was built; the observer may watch it (its
  // showing and hiding, its lines being chosen) through Qt's own events and signals.
  virtual void menu(QMenu& menu) { (void)menu; }
  virtual void ventana(VentanaEstado& ventana) { (void)ventana; }

  // The tray host came or went (or was found at start).
  virtual void bandeja(bool disponible) { (void)disponible; }
  virtual void icono(const std::string& simbolo, const std::string& descripcion) {
    (void)simbolo;
    (void)descripcion;
  }
  // A symbol whose drawing is missing from the module's resources.
  virtual void iconoInvalido(const std::string& simbolo) { (void)simbolo; }
  virtual void tooltip(const std::string& texto) { (void)texto; }
  // The user closed the window; it stays out of the way and the agent goes on.
  virtual void ventanaCerradaPorElUsuario() {}
  // A later start asked for the window; what it was answered.
  virtual void ventanaAlFrente() {}
  virtual void respuestaLlamada(Presencia presencia) { (void)presencia; }

  virtual void alerta(const std::string& mensaje, const std::string& informativo) {
    (void)mensaje;
    (void)informativo;
  }
  // The label of the alert's one button, as Qt words it.
  virtual void botonAlerta(const std::string& texto) { (void)texto; }
  virtual void alertaCerrada() {}
  virtual void url(const std::string& url) { (void)url; }
  virtual void terminar(int codigo) { (void)codigo; }
};

// The desktop's observer; defined once in each build of the module.
std::unique_ptr<ObservadorQt> crearObservador();

}  // namespace rq
