"""The agent built with RQ_HIDAPI on the emulated meter, in both of its shapes: a HID-class meter
is read through the HID transport (hidapi), a vendor-class one (--bulk) through libusb. The log
tells which served: the HID transport numbers its attachments from 1000000001, libusb from 1.

Run inside tests/e2e/aislar.sh, so that port 47823 is this test's own.
Environment: RQ_AGENTE (the agent built with RQ_HIDAPI), RQ_EMULADO (rq-medidor-emulado).
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

AGENTE = os.environ["RQ_AGENTE"]
EMULADO = os.environ["RQ_EMULADO"]
PRIMERA_HID = 1_000_000_001
APARECIO = re.compile(r"apareció el medidor \(conexión (\d+)\)$")


class HidEmulado(unittest.TestCase):
    def leer_con(self, opciones):
        """The attachment id the agent logged for the meter, once it has read it."""
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30),
                        "el puerto 47823 está ocupado:\n" + quien_escucha())
        hogar = Hogar()
        self.addCleanup(hogar.borrar)
        agente = Agente(EMULADO, hogar.entorno(), [*opciones, "--serie", "HID-1", "--", AGENTE])
        self.addCleanup(agente.matar)
        leida = esperar(lambda: any("lectura OK" in l for l in hogar.lineas_log()), limite=30)
        lineas = hogar.lineas_log()
        self.assertTrue(leida, "\n".join(lineas) + "\nerror:\n" + agente.texto_error())
        self.assertFalse(any("intento fallido" in l for l in lineas), "\n".join(lineas))
        ids = [int(m.group(1)) for m in (APARECIO.search(l) for l in lineas) if m]
        self.assertEqual(len(ids), 1, "\n".join(lineas))
        return ids[0]

    def test_un_medidor_hid_lo_lee_hidapi(self):
        self.assertGreaterEqual(self.leer_con([]), PRIMERA_HID)

    def test_un_medidor_de_fabricante_lo_lee_libusb(self):
        self.assertLess(self.leer_con(["--bulk"]), PRIMERA_HID)


if __name__ == "__main__":
    unittest.main(verbosity=2)
