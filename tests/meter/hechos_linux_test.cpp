// Finding out, on Linux, why the meter's node would not open: the package's rule in udev's folders,
// the node's access list, and the process that holds the node.
#include "meter/detalle/hechos_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "carpeta_temporal.h"

namespace rq::usb::hechos {
namespace {

namespace fs = std::filesystem;

void escribir(const fs::path& ruta, const std::string& texto) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta) << texto;
}

TEST(HechosLinux, ElNodoUsbfs) {
  EXPECT_EQ(nodoUsbfs(1, 5), "/dev/bus/usb/001/005");
  EXPECT_EQ(nodoUsbfs(12, 127), "/dev/bus/usb/012/127");
}

// The first folder with a file of the rule's name decides, as udev's own order does.
TEST(HechosLinux, LaReglaDelPaqueteEnLasCarpetasDeUdev) {
  prueba::CarpetaTemporal t("rq-reglas");
  const std::vector<std::string> carpetas = {(t / "etc").string(), (t / "usr").string()};
  const std::string nombre = "60-rivivu-quibel.rules";
  EXPECT_FALSE(reglaInstalada(carpetas, nombre));  // no folder at all
  escribir(t / "usr" / "otra.rules", "x");
  EXPECT_FALSE(reglaInstalada(carpetas, nombre));
  escribir(t / "usr" / nombre, "SUBSYSTEM==\"usb\"\n");
  EXPECT_TRUE(reglaInstalada(carpetas, nombre));
  // An administrator's mask in the earlier folder: a link to /dev/null, or an empty file.
  fs::create_directories(t / "etc");
  fs::create_symlink("/dev/null", t / "etc" / nombre);
  EXPECT_FALSE(reglaInstalada(carpetas, nombre));
  fs::remove(t / "etc" / nombre);
  escribir(t / "etc" / nombre, "");
  EXPECT_FALSE(reglaInstalada(carpetas, nombre));
  // A dangling link hides nothing it could stand for: it is no rule.
  fs::remove(t / "etc" / nombre);
  fs::create_symlink(t / "no-existe", t / "etc" / nombre);
  EXPECT_FALSE(reglaInstalada(carpetas, nombre));
}

std::string acl(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entradas, std::uint32_t version = 2) {
  std::string b;
  const auto poner = [&b](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  poner(version, 4);
  for (const auto& [etiqueta, id] : entradas) {
    poner(etiqueta, 2);
    poner(6, 2);  // rw-
    poner(id, 4);
  }
  return b;
}

TEST(HechosLinux, LosUsuariosDeUnaAcl) {
  constexpr std::uint16_t dueno = 0x01, usuario = 0x02, grupoDueno = 0x04, mascara = 0x10, otros = 0x20;
  constexpr std::uint32_t sinId = 0xFFFFFFFF;
  // What udev's uaccess leaves on the node of the user at the computer.
  EXPECT_EQ(usuariosDeAcl(acl({{dueno, sinId}, {usuario, 1000}, {grupoDueno, sinId}, {mascara, sinId}, {otros, sinId}})),
            std::vector<unsigned>{1000});
  EXPECT_EQ(usuariosDeAcl(acl({{dueno, sinId}, {usuario, 1000}, {usuario, 4242}, {otros, sinId}})),
            (std::vector<unsigned>{1000, 4242}));
  EXPECT_EQ(usuariosDeAcl(acl({{dueno, sinId}, {grupoDueno, sinId}, {otros, sinId}})), std::vector<unsigned>{});
  EXPECT_EQ(usuariosDeAcl(acl({}, 1)), std::nullopt);                        // another version
  EXPECT_EQ(usuariosDeAcl(acl({{usuario, 1000}}).substr(0, 9)), std::nullopt);  // cut short
  EXPECT_EQ(usuariosDeAcl(""), std::nullopt);
}

// The holder is found by the file it has open, whatever name it opened it by.
TEST(HechosLinux, QuienTieneAbiertoElNodo) {
  prueba::CarpetaTemporal t("rq-ocupante");
  const fs::path nodo = t / "005";
  escribir(nodo, "");
  fs::create_hard_link(nodo, t / "otro-nombre");
  EXPECT_EQ(ocupanteDe(nodo.string(), static_cast<int>(::getpid())), std::nullopt);

  int listo[2];
  ASSERT_EQ(::pipe(listo), 0);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    ::prctl(PR_SET_NAME, "lector-ajeno");
    const int fd = ::open((t / "otro-nombre").c_str(), O_RDWR);
    (void)!::write(listo[1], "x", 1);
    ::pause();
    ::_exit(fd >= 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(listo[0], &c, 1), 1);
  const auto ocupante = ocupanteDe(nodo.string(), static_cast<int>(::getpid()));
  ::kill(hijo, SIGKILL);
  ::waitpid(hijo, nullptr, 0);
  ::close(listo[0]);
  ::close(listo[1]);
  ASSERT_TRUE(ocupante);
  EXPECT_EQ(ocupante->first, hijo);
  EXPECT_EQ(ocupante->second, "lector-ajeno");
  // A node that is not there has no holder.
  EXPECT_EQ(ocupanteDe((t / "no-existe").string(), 0), std::nullopt);
}

}  // namespace
}  // namespace rq::usb::hechos
