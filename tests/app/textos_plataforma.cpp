// Prints every text a platform's agent can show, one a line (a line break inside a text becomes a
// blank), for the portability check's word check (tools/portabilidad/portabilidad.py --textos):
// the description's own texts, and those the shell composes from them and shows as they are.
//
//   rq-textos-plataforma macos|linux
#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>

#include "app/decisiones.h"
#include "app/presencia.h"
#include "platform/plataforma.h"

namespace {

using namespace rq;
using plataforma::Presencia;

void linea(std::string_view texto) {
  std::string una(texto);
  for (char& c : una) {
    if (c == '\n') c = ' ';
  }
  std::cout << una << '\n';
}

void segun(const plataforma::SegunPresencia& s) {
  for (const char* t : {s.bandeja, s.ventanaAlFrente, s.ventanaDetras, s.sinPantalla, s.desconocida}) linea(t);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cual = argc == 2 ? argv[1] : "";
  if (cual != "macos" && cual != "linux") {
    std::cerr << "uso: rq-textos-plataforma macos|linux\n";
    return 2;
  }
  const plataforma::Descripcion d = cual == "macos" ? plataforma::macos() : plataforma::linuxXdg("/usr/");
  const plataforma::Textos& t = d.textos;
  for (const char* texto : {t.mover, t.moverInfo, t.inicioListo, t.paraLeer, t.puertoDeOtroUsuario,
                            t.puertoDeOtroPrograma, t.puertoDeAlguien, t.servicioFallido, t.sinPermiso, t.sinRegla,
                            t.sinAcceso, t.otraSesion, t.ocupado, t.ocupadoPor}) {
    linea(texto);
  }
  segun(t.dondeEsta);
  segun(t.inicioFallido);
  segun(t.yaFunciona);
  for (const Presencia p : {Presencia::bandeja, Presencia::ventanaAlFrente, Presencia::ventanaDetras,
                            Presencia::sinPantalla, Presencia::desconocida}) {
    linea(textos::yaFuncionaInfo(d, p));
    linea(textos::funcionandoInfo(d, p, true, "rivivu.example"));
    linea(textos::funcionandoInfo(d, p, false, "rivivu.example"));
  }
  FallaServicio otroUsuario;
  otroUsuario.codigo = EADDRINUSE;
  otroUsuario.detalle = "Address already in use";
  otroUsuario.usuarioPuerto = 502;
  otroUsuario.nombreUsuario = "ana";
  FallaServicio otroPrograma;
  otroPrograma.codigo = EADDRINUSE;
  otroPrograma.detalle = "Address already in use";
  otroPrograma.usuarioPuerto = 501;
  otroPrograma.programa = "nc";
  FallaServicio alguien;
  alguien.codigo = EADDRINUSE;
  alguien.detalle = "Address already in use";
  FallaServicio otra;
  otra.codigo = EACCES;
  otra.detalle = "Permission denied";
  for (const FallaServicio& falla : {otroUsuario, otroPrograma, alguien, otra}) {
    linea(noPudoIniciarInfo(d, falla, 501));
  }
  for (const char* texto : {textos::yaFunciona, textos::noPudoIniciar, textos::funcionando, textos::sinCandadoInfo,
                            textos::abrirAlIniciar, textos::salir}) {
    linea(texto);
  }
  for (const LineaMenu& l : lineasMenu("1.0", "rivivu.example")) linea(l.titulo);
  return 0;
}
