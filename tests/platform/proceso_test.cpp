// What the process knows of its own executable, across a package upgrade that renames a new
// binary over the running one (as dpkg does).
#include "platform/proceso.h"
#include "platform/proceso_linux.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "carpeta_temporal.h"

extern char** environ;

namespace rq {
namespace {

TEST(Proceso, TrasUnReemplazoPorRenombreLaRutaEsLaDelArchivoInstalado) {
  prueba::CarpetaTemporal carpeta("rq-proceso");
  const std::filesystem::path instalado = carpeta / "rivivu-quibel";
  std::filesystem::copy_file("/bin/sleep", instalado);
  std::filesystem::permissions(instalado, std::filesystem::perms::owner_all);

  pid_t pid = 0;
  std::string programa = instalado.string(), segundos = "60";
  char* argumentos[] = {programa.data(), segundos.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, programa.c_str(), nullptr, nullptr, argumentos, environ), 0);
  const std::filesystem::path enlace = "/proc/" + std::to_string(pid) + "/exe";
  EXPECT_EQ(proceso::ejecutableDeEnlace(enlace), instalado.string());

  // The upgrade: the new file is written beside the old one and renamed over it.
  const std::filesystem::path nuevo = carpeta / ".rivivu-quibel.dpkg-new";
  std::filesystem::copy_file("/bin/sleep", nuevo);
  std::filesystem::rename(nuevo, instalado);
  EXPECT_EQ(std::filesystem::read_symlink(enlace).string(), instalado.string() + " (deleted)");
  EXPECT_EQ(proceso::ejecutableDeEnlace(enlace), instalado.string());

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(proceso::ejecutableDeEnlace(carpeta / "no-existe"), std::nullopt);
}

}  // namespace
}  // namespace rq
