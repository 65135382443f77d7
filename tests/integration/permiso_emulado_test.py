"""The agent on an emulated meter that will not open, as a user meets it: the state line says why,
from what the agent can find out (the package's udev rule installed or not, the device node's
owner, mode and access list, the program that holds the node), and what to do; the log keeps the
open failure with those facts. As a control, the same meter without the fault is read.

The permission cases run the agent as a second user (uid 4242, through setpriv), since root passes
every mode and access list; the node is then what the kernel makes without the rule (root's, mode
0664), with or without an access list entry for another user. The udev rules folders are this
test's own: the run sits in a mount namespace where each of them shows a folder the test fills.

Run inside tests/e2e/aislar.sh, so that port 47823 is this test's own. Needs root (skips without).
Environment: RQ_AGENTE (the agent binary), RQ_EMULADO (rq-medidor-emulado), RQ_TRANSPORTE ("hid"
for an agent built with RQ_HIDAPI, which reads the meter through hidapi: the same facts and
causes, and hidapi's call instead of libusb's error name at the end of the log line).
"""

import json
import os
import shlex
import shutil
import struct
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar, puerto_responde, quien_escucha  # noqa: E402

AGENTE = os.environ["RQ_AGENTE"]
EMULADO = os.environ["RQ_EMULADO"]
ORIGEN = "http://localhost:8765"
LINEA_FALLO = "intento fallido: no se pudo abrir el medidor ("
OTRO_UID = 4242
REGLA = "60-rivivu-quibel.rules"
CARPETAS_REGLAS = ("/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d")
NODO = "/dev/bus/usb/001/005"
HID = os.environ.get("RQ_TRANSPORTE") == "hid"
FIN_PERMISO = "hid_open_path" if HID else "LIBUSB_ERROR_ACCESS"
FIN_OCUPADO = "hid_open_path" if HID else "LIBUSB_ERROR_BUSY"

# Inside the emulator (under its preload library, so /dev names the emulated node): the test bed
# opened to the second user as the kernel's /dev and /sys are, the node as the kernel makes it
# without the rule, an access list entry when asked (ACL_USUARIO), and the agent as that user.
PREPARAR = r"""
set -e
nodo="$UMOCKDEV_DIR/dev/bus/usb/001/005"
chmod -R a+rwX "$UMOCKDEV_DIR"
chmod 0755 "$(dirname "$UMOCKDEV_DIR")"
chmod 0664 "$nodo"
if [ -n "${ACL_USUARIO:-}" ]; then
  /usr/bin/python3 -c 'import os, struct, sys
entradas = [(1, 6, 0xFFFFFFFF), (2, 6, int(sys.argv[2])), (4, 4, 0xFFFFFFFF), (0x10, 6, 0xFFFFFFFF), (0x20, 4, 0xFFFFFFFF)]
os.setxattr(sys.argv[1], "system.posix_acl_access", struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entradas))' "$nodo" "$ACL_USUARIO"
fi
exec /usr/bin/setpriv --reuid=UID --regid=UID --clear-groups "$@"
""".replace("UID", str(OTRO_UID))

# Another program holding the node: a copy of sleep named lector-ajeno, with the node open; its
# process number goes to $RQ_OCUPANTE for the test to end it.
OCUPAR = r"""
set -e
cp /bin/sleep "$TMPDIR/lector-ajeno"
"$TMPDIR/lector-ajeno" 600 < /dev/bus/usb/001/005 > /dev/null 2>&1 &
echo $! > "$RQ_OCUPANTE"
exec "$@"
"""

TEXTO_SIN_REGLA = ("Sin permiso para usar el medidor: instalá el paquete rivivu-quibel, que trae su regla de udev, "
                   "y volvé a enchufar el medidor")
TEXTO_SIN_ACCESO = ("Sin permiso para usar el medidor: desenchufalo y volvé a enchufarlo. Si sigue igual, usalo "
                    "desde la sesión que está en la pantalla de la computadora")
TEXTO_OTRA_SESION = ("Sin permiso para usar el medidor: lo tiene la sesión que está en la pantalla de la "
                     "computadora, no esta. Abrí Rivivu Quibel en esa sesión")
TEXTO_OCUPADO = "«lector-ajeno» está usando el medidor: cerralo para que se pueda leer"


def estado():
    pedido = urllib.request.Request(f"http://127.0.0.1:{PUERTO}/estado", headers={"Origin": ORIGEN})
    with urllib.request.urlopen(pedido, timeout=5) as r:
        return json.load(r)


def con_reglas(carpeta, comando):
    """comando in a mount namespace of its own, where every udev rules folder shows `carpeta`."""
    destinos = sorted({os.path.realpath(c) for c in CARPETAS_REGLAS if os.path.isdir(c)})
    montajes = "".join(f"mount --bind {shlex.quote(carpeta)} {shlex.quote(d)} && " for d in destinos)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", montajes + 'exec "$@"', "con-reglas",
            *comando]


@unittest.skipUnless(os.geteuid() == 0, "needs root: a second user, and a mount namespace for the rules folders")
class PermisoEmulado(unittest.TestCase):
    def arrancar(self, opciones=(), envoltura=None, regla=False, usuario=None, **extra):
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30),
                        "el puerto 47823 está ocupado:\n" + quien_escucha())
        hogar = Hogar()
        self.addCleanup(hogar.borrar)
        if usuario is not None:
            for raiz, carpetas, archivos in os.walk(hogar.raiz):
                for nombre in [raiz] + [os.path.join(raiz, n) for n in carpetas + archivos]:
                    os.chown(nombre, usuario, usuario)
        reglas = tempfile.mkdtemp(prefix="rq-reglas-")
        os.chmod(reglas, 0o755)  # as udev's folders are
        self.addCleanup(shutil.rmtree, reglas, True)
        if regla:
            with open(os.path.join(reglas, REGLA), "w") as f:
                f.write('SUBSYSTEM=="usb", ATTRS{idVendor}=="8e14", ATTRS{idProduct}=="0900", TAG+="uaccess"\n')
        comando = [EMULADO, *opciones, "--"]
        if envoltura:
            comando += ["sh", "-c", envoltura, "envoltura"]
        comando.append(AGENTE)
        completo = con_reglas(reglas, comando)
        agente = Agente(completo[0], hogar.entorno(**extra), completo[1:])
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

    @staticmethod
    def terminar_ocupante(archivo):
        try:
            with open(archivo) as f:
                os.kill(int(f.read()), 9)
        except (OSError, ValueError):
            pass

    def linea_de_fallo(self, hogar):
        self.assertTrue(esperar(lambda: any(LINEA_FALLO in l for l in hogar.lineas_log())),
                        "\n".join(hogar.lineas_log()))
        return next(l for l in hogar.lineas_log() if LINEA_FALLO in l)

    def test_sin_permiso_el_texto_sigue_a_la_regla_y_al_acceso_del_nodo(self):
        casos = (
            ("sin la regla", False, None, TEXTO_SIN_REGLA, "sin_regla",
             f"sin usuarios en su ACL; sin la regla de udev del paquete): {FIN_PERMISO})"),
            ("con la regla, sin acceso para nadie", True, None, TEXTO_SIN_ACCESO, "reenchufar",
             f"sin usuarios en su ACL; regla de udev instalada): {FIN_PERMISO})"),
            ("con la regla, el acceso es de otro usuario", True, "1000", TEXTO_OTRA_SESION, "otra_sesion",
             f"ACL para 1000; regla de udev instalada): {FIN_PERMISO})"),
        )
        for caso, regla, acl, mensaje, causa, final in casos:
            with self.subTest(caso=caso):
                hogar, agente = self.arrancar(envoltura=PREPARAR, regla=regla, usuario=OTRO_UID, ACL_USUARIO=acl)
                try:
                    e = self.esperar_estado(agente, lambda e: e["estado"] == "error")
                    self.assertEqual(e["mensaje"], mensaje)
                    self.assertEqual(e["causa"], causa)  # what the page is told
                    self.assertTrue(e["conectado"])
                    self.assertFalse(e["disponible"])
                    linea = self.linea_de_fallo(hogar)
                    self.assertIn(LINEA_FALLO + "sin permiso para usar el dispositivo USB (" + NODO +
                                  ": dueño 0, grupo 0, modo 0664, ", linea)
                    self.assertTrue(linea.endswith(final), linea)
                finally:
                    agente.matar()

    def test_ocupado_nombra_al_programa_que_lo_tiene(self):
        pid = os.path.join(tempfile.mkdtemp(prefix="rq-ocupante-"), "pid")
        self.addCleanup(shutil.rmtree, os.path.dirname(pid), True)
        self.addCleanup(self.terminar_ocupante, pid)
        hogar, agente = self.arrancar(opciones=("--falla-al-abrir", "ocupado"), envoltura=OCUPAR, RQ_OCUPANTE=pid)
        e = self.esperar_estado(agente, lambda e: e["estado"] == "error")
        self.assertEqual(e["mensaje"], TEXTO_OCUPADO)
        self.assertEqual(e["causa"], "ocupado")
        linea = self.linea_de_fallo(hogar)
        self.assertRegex(linea, LINEA_FALLO.replace("(", r"\(") +
                         r"otro programa está usando el dispositivo USB \(lo tiene abierto «lector-ajeno» "
                         r"\(pid \d+\)\): " + FIN_OCUPADO + r"\)$")

    def test_sin_la_falla_el_mismo_medidor_se_lee(self):
        hogar, agente = self.arrancar()
        e = self.esperar_estado(agente, lambda e: e["estado"] == "listo" or e["disponible"])
        self.assertTrue(e["disponible"], e)
        self.assertEqual(e["causa"], "lista")
        self.assertFalse(any("intento fallido" in l for l in hogar.lineas_log()), "\n".join(hogar.lineas_log()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
