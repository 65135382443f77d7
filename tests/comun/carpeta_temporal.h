// A fresh, private temporary folder for the length of one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace rq::prueba {

class CarpetaTemporal {
 public:
  explicit CarpetaTemporal(const std::string& prefijo = "rq-prueba") {
    std::string plantilla = (std::filesystem::temp_directory_path() / (prefijo + "-XXXXXX")).string();
    if (::mkdtemp(plantilla.data()) == nullptr) std::abort();
    ruta_ = plantilla;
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
