// The desktop where no display can be opened (a server, CI): no tray, alerts written to standard
// error as their message text and informative text, the main queue the loop of the small watchers
// (bucle.h) run on the main thread. A later start is answered "sin-pantalla". The reader, the HTTP
// service, the log and the login start work as with a display, and the same terminations happen.
#pragma once

#include <functional>
#include <memory>

#include "app/candado.h"
#include "app/escritorio.h"
#include "app/llamada.h"
#include "platform/bucle.h"
#include "platform/exclusion.h"

namespace rq {

// The system as this process sees it: the instance lock, the program's information, the
// environment. The instance that takes the lock listens for later starts (llamada.h, on the loop
// `bucle`) when
// something was set to answer them (setAlLlamar, before instancias()); a later start that finds
// the lock held calls it with its activation token (XDG_ACTIVATION_TOKEN, then taken out of this
// process's environment: it is the running agent's to use) and keeps its answer.
class SistemaPropio final : public Sistema {
 public:
  explicit SistemaPropio(BucleEventos& bucle) : bucle_(bucle) {}
  std::size_t instancias(const std::string& identificador) override;
  aplicacion::Informacion informacion() override;
  std::optional<std::string> entorno(const char* nombre) override;
  void setAlLlamar(AlLlamar alLlamar) override;
  std::optional<Presencia> presenciaDelOtro() override { return presenciaDelOtro_; }
  // Closes the later starts' socket and removes its file; on the main thread, at quit.
  void dejarDeEscuchar() { receptor_.reset(); }

 private:
  BucleEventos& bucle_;
  CandadoInstancia candado_;
  Exclusion mutex_;
  AlLlamar alLlamar_ RQ_GUARDADO_POR(mutex_);  // the loop reads it
  std::optional<Presencia> presenciaDelOtro_;
  std::unique_ptr<llamada::Receptor> receptor_;
};

class EscritorioSinPantalla final : public Escritorio {
 public:
  // `anotar`, when given, also gets each alert for the log: a display was asked for and none
  // could be opened, so nobody saw it.
  // `bucle` is the main queue; correr() runs it on the calling thread.
  explicit EscritorioSinPantalla(BucleEventos& bucle, std::function<void(const std::string&)> anotar = nullptr);

  void activar() override {}
  void terminar(int codigo) override;
  int correr() override;
  Ejecutor& principal() override;

  std::size_t instancias(const std::string& identificador) override;
  aplicacion::Informacion informacion() override;
  std::optional<std::string> entorno(const char* nombre) override;
  std::optional<Presencia> presenciaDelOtro() override { return sistema_.presenciaDelOtro(); }

  void alerta(const std::string& mensaje, const std::string& informativo) override;
  // There is no browser to hand it to: said on standard error.
  void abrirUrl(const std::string& url) override;

  std::unique_ptr<ItemEstado> crearItemEstado() override;
  std::shared_ptr<Menu> crearMenu() override;
  std::shared_ptr<ItemMenu> crearItemMenu(const std::string& titulo, Accion accion,
                                          const std::string& tecla) override;
  std::shared_ptr<ItemMenu> separador() override;

 private:
  BucleEventos& bucle_;
  SistemaPropio sistema_;
  std::function<void(const std::string&)> anotar_;
};

}  // namespace rq
