// A fresh, private temporary folder for the length of one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace rq::prueba {

class CarpetaTemporal {
 public:
  // A new folder under the system's temporary folder, named after `prefijo` and a random number
  // (drawn again while the name is taken), made only for this user on POSIX systems.
  explicit CarpetaTemporal(const std::string& prefijo = "rq-prueba") {
    std::random_device azar;
    for (int intento = 0; intento < 100 && ruta_.empty(); ++intento) {
      const std::filesystem::path candidata =
          std::filesystem::temp_directory_path() / (prefijo + "-" + std::to_string(azar()) + std::to_string(azar()));
      std::error_code error;
      if (std::filesystem::create_directory(candidata, error) && !error) ruta_ = candidata;
    }
    if (ruta_.empty()) std::abort();
    std::error_code ignorado;
    std::filesystem::permissions(ruta_, std::filesystem::perms::owner_all, ignorado);
  }
  ~CarpetaTemporal() {
    std::error_code ignorado;
    std::filesystem::permissions(ruta_, std::filesystem::perms::owner_all, ignorado);
    std::filesystem::remove_all(ruta_, ignorado);
  }
  CarpetaTemporal(const CarpetaTemporal&) = delete;
  CarpetaTemporal& operator=(const CarpetaTemporal&) = delete;

  const std::filesystem::path& ruta() const { return ruta_; }
  std::filesystem::path operator/(const std::filesystem::path& relativa) const { return ruta_ / relativa; }

 private:
  std::filesystem::path ruta_;
};

}  // namespace rq::prueba
