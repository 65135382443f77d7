// The emulated meter's device numbers, as the kernel gives them on one bus.
#include <gtest/gtest.h>

#include <set>

#include "descripcion.h"

namespace rq::emulado {
namespace {

TEST(NumerosEmulado, DelUnoAlCientoVeintisieteDandoLaVueltaYSaltandoLosQueEstanEnUso) {
  struct Caso {
    int anterior;
    std::set<int> enUso;
    int siguiente;
  };
  const Caso casos[] = {
      {4, numerosDelBus, 5},
      {126, numerosDelBus, 127},
      {127, numerosDelBus, 2},  // wraps; 1 is the root hub
      {127, {1, 2, 3}, 4},
      {10, {1, 11, 12}, 13},
      {127, {}, 1},
  };
  for (const Caso& c : casos) EXPECT_EQ(siguienteNumero(c.anterior, c.enUso), c.siguiente) << c.anterior;
  std::set<int> todos;
  for (int i = 1; i <= 127; ++i) todos.insert(i);
  EXPECT_EQ(siguienteNumero(5, todos), -1);
}

// A long run of attachments (a soak run plugs the meter in a thousand times): every number is a
// valid device number, never the root hub's, and each one differs from the one before.
TEST(NumerosEmulado, MilEnchufadasCabenEnUnBus) {
  int n = 4;
  for (int vez = 0; vez < 1000; ++vez) {
    const int siguiente = siguienteNumero(n, numerosDelBus);
    ASSERT_GE(siguiente, 2) << vez;
    ASSERT_LE(siguiente, 127) << vez;
    ASSERT_NE(siguiente, n) << vez;
    n = siguiente;
  }
  // Its description carries the number in the three-digit form of the node's name.
  EXPECT_NE(describir(127, 64, false).find("N: bus/usb/001/127\n"), std::string::npos);
  EXPECT_NE(describir(127, 64, false).find("E: MINOR=126\n"), std::string::npos);
}

}  // namespace
}  // namespace rq::emulado
