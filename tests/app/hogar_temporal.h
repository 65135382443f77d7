// A fresh temporary folder used as the home folder (HOME, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_RUNTIME_DIR and XDG_CONFIG_DIRS under it) for the length of one test; the old values come
// back afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "carpeta_temporal.h"

namespace rq::prueba {

class HogarTemporal {
 public:
  HogarTemporal() {
    poner("HOME", raiz_ / "casa");
    poner("XDG_CONFIG_HOME", raiz_ / "casa" / ".config");
    poner("XDG_STATE_HOME", raiz_ / "casa" / ".local" / "state");
    poner("XDG_RUNTIME_DIR", raiz_ / "run");
    // The system's configuration folders too, so that a login start installed on this machine
    // for every user is not seen.
    poner("XDG_CONFIG_DIRS", raiz_ / "etc-xdg");
    std::filesystem::create_directories(raiz_ / "casa");
    std::filesystem::create_directories(raiz_ / "run");
  }
  ~HogarTemporal() {
    for (const auto& [nombre, valor] : antes_) {
      if (valor) {
        ::setenv(nombre.c_str(), valor->c_str(), 1);
      } else {
        ::unsetenv(nombre.c_str());
      }
    }
  }
  HogarTemporal(const HogarTemporal&) = delete;
  HogarTemporal& operator=(const HogarTemporal&) = delete;

  const std::filesystem::path& raiz() const { return raiz_; }
  std::filesystem::path casa() const { return raiz_ / "casa"; }
  std::filesystem::path autostart() const { return raiz_ / "casa" / ".config" / "autostart"; }
  std::filesystem::path entrada() const { return autostart() / "com.tarsen.rivivu-quibel.desktop"; }
  std::filesystem::path sistema() const { return raiz_ / "etc-xdg"; }
  std::filesystem::path launchAgents() const { return raiz_ / "casa" / "Library" / "LaunchAgents"; }
  std::filesystem::path agenteLaunchd() const { return launchAgents() / "com.tarsen.rivivu-quibel.plist"; }

  void poner(const std::string& nombre, const std::filesystem::path& valor) {
    guardar(nombre);
    ::setenv(nombre.c_str(), valor.c_str(), 1);
  }
  void quitar(const std::string& nombre) {
    guardar(nombre);
    ::unsetenv(nombre.c_str());
  }

 private:
  void guardar(const std::string& nombre) {
    if (antes_.count(nombre) != 0) return;
    const char* valor = std::getenv(nombre.c_str());
    antes_[nombre] = valor != nullptr ? std::optional<std::string>(valor) : std::nullopt;
  }

  CarpetaTemporal carpeta_{"rq-app"};
  const std::filesystem::path raiz_ = carpeta_.ruta();
  std::map<std::string, std::optional<std::string>> antes_;
};

inline std::string leerTodo(const std::filesystem::path& ruta) {
  std::string texto;
  if (FILE* f = std::fopen(ruta.c_str(), "rb")) {
    char bloque[4096];
    std::size_t n;
    while ((n = std::fread(bloque, 1, sizeof bloque, f)) > 0) texto.append(bloque, n);
    std::fclose(f);
  }
  return texto;
}

}  // namespace rq::prueba
