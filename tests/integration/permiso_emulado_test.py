"""The agent on an emulated meter that will not open, as a user meets it: the state line names the
cause (no permission on the device, or another program holding it) and what to do, and the log
keeps the open failure. As a control, the same meter without the fault is read.

Run inside tests/e2e/aislar.sh, so that port 47823 is this test's own.
Environment: RQ_AGENTE (the agent binary), RQ_EMULADO (rq-medidor-emulado).
"""

import json
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

AGENTE = os.environ["RQ_AGENTE"]
EMULADO = os.environ["RQ_EMULADO"]
ORIGEN = "http://localhost:8765"
LINEA_FALLO = "intento fallido: no se pudo abrir el medidor ("

# --falla-al-abrir's value, and the state line the user is shown.
FALLAS = (
    ("permiso", "Sin permiso para usar el medidor: instalá el paquete o la regla de udev"),
    ("ocupado", "Otro programa está usando el medidor: cerralo para que se pueda leer"),
)


def estado():
    pedido = urllib.request.Request(f"http://127.0.0.1:{PUERTO}/estado", headers={"Origin": ORIGEN})
    with urllib.request.urlopen(pedido, timeout=5) as r:
        return json.load(r)


class PermisoEmulado(unittest.TestCase):
    def arrancar(self, *opciones):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30),
                        "el puerto 47823 está ocupado:\n" + quien_escucha())
        hogar = Hogar()
        self.addCleanup(hogar.borrar)
        agente = Agente(EMULADO, hogar.entorno(), (*opciones, "--", AGENTE))
        self.addCleanup(agente.matar)
        if not esperar(puerto_responde):
            self.fail("el servicio HTTP no empezó a escuchar:\n" + agente.texto_error())
        return hogar, agente

    def esperar_estado(self, agente, condicion, limite=30):
        """The first answer of GET /estado for which condicion holds; the agent retries every 1.5 s."""
        visto = []

        def cumple():
            visto.append(estado())
            return condicion(visto[-1])

        self.assertTrue(esperar(cumple, limite=limite, paso=0.2),
                        f"último estado: {visto[-1] if visto else None}\nerror:\n" + "\n".join(agente.error))
        return visto[-1]

    def test_el_medidor_que_no_se_abre_dice_la_causa(self):
        for falla, mensaje in FALLAS:
            with self.subTest(falla=falla):
                hogar, agente = self.arrancar("--falla-al-abrir", falla)
                e = self.esperar_estado(agente, lambda e: e["estado"] == "error")
                self.assertEqual(e["mensaje"], mensaje)
                self.assertTrue(e["conectado"])
                self.assertFalse(e["disponible"])
                self.assertTrue(esperar(lambda: any(LINEA_FALLO in l for l in hogar.lineas_log())),
                                "\n".join(hogar.lineas_log()))
                agente.matar()

    def test_sin_la_falla_el_mismo_medidor_se_lee(self):
        hogar, agente = self.arrancar()
        e = self.esperar_estado(agente, lambda e: e["estado"] == "listo" or e["disponible"])
        self.assertTrue(e["disponible"], e)
        self.assertFalse(any("intento fallido" in l for l in hogar.lineas_log()), "\n".join(hogar.lineas_log()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
