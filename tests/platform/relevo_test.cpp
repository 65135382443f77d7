// The listener's hand-over between two sessions' agents over the seat's abstract socket, on a
// plain listening socket: who may take it, who may give it, and what each side keeps when the
// other is refused.
#include "platform/relevo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "otro_usuario.h"
#include "platform/bucle.h"
#include "platform/cola.h"
#include "platform/error.h"

namespace rq {
namespace {

TEST(Relevo, ElNombreSaleDelAsientoYSoloDeUnoVerdadero) {
  const struct {
    std::string asiento;
    bool valido;
  } casos[] = {
      {"seat0", true}, {"seat_usb-1", true}, {std::string(64, 'a'), true}, {"", false}, {std::string(65, 'a'), false},
      {"seat0/../x", false}, {std::string("seat0\0x", 7), false}, {"asiento 1", false},
  };
  for (const auto& caso : casos) {
    const std::optional<std::string> nombre = relevo::nombre(caso.asiento);
    EXPECT_EQ(nombre.has_value(), caso.valido) << caso.asiento;
    if (nombre) {
      EXPECT_EQ(*nombre, std::string(1, '\0') + "com.tarsen.rivivu-quibel.relevo." + caso.asiento);
    }
  }
}

#if defined(__linux__)

int escuchaLocal() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 || ::listen(fd, 8) != 0) ADD_FAILURE();
  return fd;
}

class RelevoEntreProcesos : public ::testing::Test {
 protected:
  void SetUp() override { escucha = escuchaLocal(); }
  void TearDown() override {
    oferta.reset();
    donde.sync([] {});
    if (escucha >= 0) ::close(escucha);
  }
  void ofrecer(relevo::Admitir admitir) {
    oferta = relevo::Oferta::ofrecer(bucleComun(), donde, nombre, escucha, std::move(admitir),
                                     [this](const dueno::Usuario&) { ++entregas; });
  }
  static bool propio(const dueno::Usuario& uid) { return uid == ::geteuid(); }

  const std::string nombre = std::string(1, '\0') + "rq-prueba-relevo-plataforma-" + std::to_string(::getpid());
  ColaSerial donde{"relevo"};
  int escucha = -1;
  std::shared_ptr<relevo::Oferta> oferta;
  std::atomic<int> entregas{0};
};

TEST_F(RelevoEntreProcesos, SinNadieQueOfrezcaNoHayNadaQueTomar) {
  EXPECT_FALSE(relevo::pedir(nombre, propio, 200).has_value());
}

// The giver refuses the comer, or the comer the giver: nothing passes, and the giver still holds
// the listener to take back.
TEST_F(RelevoEntreProcesos, UnaParteRechazadaNoSeLlevaNada) {
  for (const bool rechazaElDador : {true, false}) {
    SCOPED_TRACE(rechazaElDador ? "the giver refuses" : "the comer refuses");
    ofrecer([&](const dueno::Usuario& uid) { return !rechazaElDador && propio(uid); });
    EXPECT_FALSE(relevo::pedir(nombre, [&](const dueno::Usuario& uid) { return rechazaElDador && propio(uid); }, 300));
    donde.sync([] {});
    EXPECT_EQ(entregas.load(), 0);
    EXPECT_EQ(oferta->retirar(), std::optional<sockets::Nativo>(escucha));
    EXPECT_FALSE(oferta->retirar().has_value()) << "withdrawn twice";
    oferta.reset();
  }
}

// A second offer under the same name cannot be made: the name is one seat's.
TEST_F(RelevoEntreProcesos, ElNombreEsDeUnaSolaOferta) {
  ofrecer(propio);
  EXPECT_THROW(relevo::Oferta::ofrecer(bucleComun(), donde, nombre, escucha, propio, {}), Error);
}

// The listener passes once: the comer gets a socket on the same port, the giver's copy is closed
// and a second comer finds nothing.
TEST_F(RelevoEntreProcesos, PasaUnaVezYElDadorCierraLaSuya) {
  sockaddr_in antes{}, despues{};
  socklen_t largo = sizeof antes;
  ::getsockname(escucha, reinterpret_cast<sockaddr*>(&antes), &largo);
  ofrecer(propio);
  const std::optional<sockets::Nativo> tomada = relevo::pedir(nombre, propio, 2000);
  ASSERT_TRUE(tomada.has_value());
  donde.sync([] {});
  EXPECT_EQ(entregas.load(), 1);
  EXPECT_EQ(::fcntl(escucha, F_GETFD), -1) << "the giver's copy is still open";
  largo = sizeof despues;
  ::getsockname(*tomada, reinterpret_cast<sockaddr*>(&despues), &largo);
  EXPECT_EQ(antes.sin_port, despues.sin_port);
  EXPECT_FALSE(relevo::pedir(nombre, propio, 200).has_value());
  EXPECT_FALSE(oferta->retirar().has_value());
  escucha = *tomada;
}

// A process of another user asks: the giver, whose session manager says that user is not at
// the screen, sends nothing, and keeps the listener.
TEST_F(RelevoEntreProcesos, OtroUsuarioNoSeLoLleva) {
  if (!prueba::puedeSerOtroUsuario()) GTEST_SKIP() << "hace falta ser root para actuar como otro usuario";
  ofrecer(propio);
  const pid_t hijo = ::fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    if (::setgid(prueba::uidAjeno) != 0 || ::setuid(prueba::uidAjeno) != 0) ::_exit(3);
    ::_exit(relevo::pedir(nombre, [](const dueno::Usuario&) { return true; }, 500) ? 1 : 0);
  }
  int estado = 0;
  ASSERT_EQ(::waitpid(hijo, &estado, 0), hijo);
  ASSERT_TRUE(WIFEXITED(estado));
  EXPECT_EQ(WEXITSTATUS(estado), 0) << "the other user took the listener (1) or could not become them (3)";
  donde.sync([] {});
  EXPECT_EQ(entregas.load(), 0);
  EXPECT_EQ(oferta->retirar(), std::optional<sockets::Nativo>(escucha));
}

#endif

}  // namespace
}  // namespace rq
