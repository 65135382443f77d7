"""Two users logged in on one computer, each with their agent on the same display: the agent of
the session at the screen serves the port. A stand-in logind (python3-dbusmock's template) on a
private system bus holds two sessions on one seat; switching which one is Active moves the port
from one agent to the other within a few seconds (also when the active session's object vanishes
without Active=false first, and with one user holding two sessions, whose one agent serves
either), a page waiting at the agent that lets go gets its answer ("sin_medidor") instead of hanging, and the agent behind says why in its state line.

Environment: RQ_AGENTE (the binary, built with the Qt desktop), RQ_SIMULADO (the agent over a
simulated meter, for the second user). Runs in a network namespace of
its own (aislar.sh), as root: the second user is uid 4242, a third one logged in over ssh uid 4343
(setpriv).
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import PUERTO, Agente, Hogar, esperar  # noqa: E402
from senales_test import xvfb  # noqa: E402

BINARIO = os.environ["RQ_AGENTE"]
SIMULADO = os.environ["RQ_SIMULADO"]
OTRO = 4242
REMOTO = 4343
OTRA_SESION = "Otra sesión está usando el medidor"
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={ruta}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


def sockets_del_puerto():
    """The port's sockets as /proc/net/tcp lists them (for failure messages)."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        return "".join(l for l in f.readlines()[1:] if f":{PUERTO:04X} " in l)


def quien_escucha():
    """The user of the process that holds the socket listening on the port; None when nobody
    listens, a tuple of users when several processes hold it. The socket's own user, in
    /proc/net/tcp, is whoever made it: the listener changes hands between agents, so its holders
    are looked for among the processes' descriptors."""
    inodo = None
    with open("/proc/net/tcp", encoding="ascii") as f:
        for linea in f.readlines()[1:]:
            campos = linea.split()
            if campos[1].endswith(f":{PUERTO:04X}") and campos[3] == "0A":
                inodo = campos[9]
    if inodo is None:
        return None
    objetivo = f"socket:[{inodo}]"
    duenos = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == objetivo for fd in os.listdir(f"/proc/{pid}/fd")):
                duenos.add(os.stat(f"/proc/{pid}").st_uid)
        except OSError:
            continue
    if len(duenos) == 1:
        return duenos.pop()
    return tuple(sorted(duenos)) or None


class Agentes(Agente):
    """An agent whose reports (the tray module's test build) are read as they come: the last state line."""

    def informes(self):
        while not self.salida.empty():
            self.lineas.append(self.salida.get())
        return self.lineas

    def estado(self):
        iconos = [l.split("\t") for l in self.informes() if l.startswith("rq-informe\ticono\t")]
        return iconos[-1][3] if iconos else None


def programas_faltan():
    return [p for p in ("dbus-daemon", "Xvfb", "setpriv") if shutil.which(p) is None]


@unittest.skipUnless(os.geteuid() == 0, "hace falta root para ser otro usuario")
@unittest.skipIf(programas_faltan(), "faltan programas")
class Sesiones(unittest.TestCase):
    def setUp(self):
        self.carpeta = tempfile.mkdtemp(prefix="rq-sesiones-")
        os.chmod(self.carpeta, 0o755)
        self.addCleanup(shutil.rmtree, self.carpeta, True)
        ruta = os.path.join(self.carpeta, "system_bus_socket")
        config = os.path.join(self.carpeta, "system.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(ruta=ruta))
        # The bus drops a connection whose user it cannot look up: the daemon alone sees a user
        # database that knows the second user (bind-mounted in a mount namespace of its own).
        for base in ("passwd", "group"):
            with open("/etc/" + base, encoding="utf-8") as f, open(os.path.join(self.carpeta, base), "w") as g:
                g.write(f.read())
                for nombre, uid in (("otra", OTRO), ("remota", REMOTO)):
                    g.write(f"{nombre}:x:{uid}:{uid}::/nonexistent:/bin/false\n" if base == "passwd"
                            else f"{nombre}:x:{uid}:\n")
        self.bus = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c",
             'mount --bind "$1/passwd" /etc/passwd && mount --bind "$1/group" /etc/group && '
             'exec dbus-daemon --nofork --config-file "$2"', "bus", self.carpeta, config],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.bus.wait)
        self.addCleanup(self.bus.terminate)
        self.assertTrue(esperar(lambda: os.path.exists(ruta), limite=10))
        os.chmod(ruta, 0o777)
        self.direccion = "unix:path=" + ruta
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = self.direccion  # for the stand-in logind
        # The system's Python, where the Debian package python3-dbusmock lives.
        self.logind = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "logind"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.logind.wait)
        self.addCleanup(self.logind.terminate)
        self.assertTrue(esperar(lambda: self.enviar("/org/freedesktop/login1", "org.freedesktop.DBus.Peer.Ping"),
                                limite=10), "el logind de prueba no respondió")
        for sesion, uid, nombre, activa in (("c1", 0, "root", "true"), ("c2", OTRO, "otra", "false"),
                                            ("c3", REMOTO, "remota", "true")):
            self.assertTrue(self.enviar("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                                        f"string:{sesion}", "string:seat0", f"uint32:{uid}", f"string:{nombre}",
                                        f"boolean:{activa}"))
        # The template's GetUser joins a number to a text and fails: the stand-in answers it right.
        self.assertTrue(self.enviar("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
                                    "string:org.freedesktop.login1.Manager", "string:GetUser", "string:u",
                                    "string:o", 'string:ret = "/org/freedesktop/login1/user/%d" % args[0]'))
        # The first user's agent finds its session as the user's display session (no
        # XDG_SESSION_ID, as for an autostart entry run outside the session); c3 is remote (ssh):
        # on no seat.
        self.fijar("/org/freedesktop/login1/user/0", "org.freedesktop.login1.User", "Display",
                   "<('c1', objectpath '/org/freedesktop/login1/session/c1')>")
        self.fijar("/org/freedesktop/login1/session/c3", "org.freedesktop.login1.Session", "Seat",
                   "<('', objectpath '/')>")
        self.pantalla_proceso, self.pantalla = xvfb("-ac")
        self.addCleanup(self.pantalla_proceso.wait)
        self.addCleanup(self.pantalla_proceso.terminate)

    def enviar(self, ruta, metodo, *argumentos):
        r = subprocess.run(["dbus-send", "--bus=" + self.direccion, "--print-reply", "--dest=org.freedesktop.login1",
                            ruta, metodo, *argumentos], capture_output=True, timeout=10)
        return r.returncode == 0

    def fijar(self, ruta, interfaz, nombre, valor):
        """Sets a property to a value in GVariant text (gdbus reads structures, dbus-send does not)."""
        r = subprocess.run(["gdbus", "call", "--address", self.direccion, "--dest", "org.freedesktop.login1",
                            "--object-path", ruta, "--method", "org.freedesktop.DBus.Properties.Set",
                            interfaz, nombre, valor], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)

    def activa(self, sesion, valor):
        self.assertTrue(self.enviar("/org/freedesktop/login1/session/" + sesion, "org.freedesktop.DBus.Properties.Set",
                                    "string:org.freedesktop.login1.Session", "string:Active",
                                    "variant:boolean:" + ("true" if valor else "false")))

    def agente(self, sesion, uid, binario=BINARIO):
        hogar = Hogar()
        self.addCleanup(hogar.borrar)
        os.chmod(hogar.raiz, 0o755)
        if uid != 0:
            for raiz, carpetas, archivos in os.walk(hogar.raiz):
                for nombre in [raiz] + [os.path.join(raiz, n) for n in carpetas + archivos]:
                    os.chown(nombre, uid, uid)
        entorno = hogar.entorno(DISPLAY=self.pantalla, QT_QPA_PLATFORM="xcb",
                                DBUS_SYSTEM_BUS_ADDRESS=self.direccion, XDG_SESSION_ID=sesion)
        if sesion is None:
            entorno.pop("XDG_SESSION_ID", None)
        orden = binario if uid == 0 else "/usr/bin/setpriv"
        argumentos = () if uid == 0 else (f"--reuid={uid}", f"--regid={uid}", "--clear-groups", binario)
        agente = Agentes(orden, entorno, argumentos)
        agente.hogar = hogar
        self.addCleanup(agente.matar)
        return agente

    def esperar_leer(self, resultado, esperar=60):
        """POST /leer waiting up to `esperar` s; its answer's body goes into `resultado`."""
        with socket.create_connection(("127.0.0.1", PUERTO), timeout=30) as s:
            cuerpo = b'{"esperar":%d}' % esperar
            s.sendall(b"POST /leer HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://rivivu.tarsen.com\r\n"
                      b"Content-Type: application/json\r\nContent-Length: " + str(len(cuerpo)).encode() +
                      b"\r\n\r\n" + cuerpo)
            datos = b""
            while True:
                trozo = s.recv(65536)
                if not trozo:
                    break
                datos += trozo
        resultado.append(datos.split(b"\r\n\r\n", 1)[1])

    def test_el_puerto_pasa_a_la_sesion_de_la_pantalla_y_vuelve(self):
        # The second user's agent, behind the active session, has a (simulated) meter plugged in
        # from the start (and, being the development agent, starts only while nobody listens).
        segunda = self.agente("c2", OTRO, SIMULADO)
        self.assertTrue(esperar(lambda: segunda.estado() == OTRA_SESION), "\n".join(segunda.lineas + segunda.error))
        primera = self.agente(None, 0)
        self.assertTrue(esperar(lambda: quien_escucha() == 0), "\n".join(primera.error))
        # The second neither failed its start nor took the port.
        self.assertIsNone(segunda.proceso.poll())
        self.assertEqual(segunda.estado(), OTRA_SESION)

        # A page waits at the first agent when the switch comes.
        respuesta = []
        pagina = threading.Thread(target=self.esperar_leer, args=(respuesta,))
        pagina.start()
        time.sleep(0.5)  # the request is in before the switch
        antes = time.monotonic()
        # logind makes the new session active before the old one's change reaches its agent.
        self.activa("c2", True)
        self.activa("c1", False)
        self.assertTrue(esperar(lambda: quien_escucha() == OTRO, limite=10), quien_escucha())
        traspaso = time.monotonic() - antes
        pagina.join(timeout=10)
        self.assertEqual(len(respuesta), 1, "la página que esperaba no recibió respuesta")
        cuerpo = json.loads(respuesta[0])
        self.assertEqual((cuerpo["ok"], cuerpo["error"]), (False, "sin_medidor"))
        self.assertTrue(esperar(lambda: primera.estado() == OTRA_SESION))
        self.assertTrue(esperar(lambda: segunda.estado() not in (None, OTRA_SESION)))
        print(f"el puerto cambió de manos en {traspaso:.2f} s", file=sys.stderr)
        # Handed over, not closed and bound again.
        self.assertTrue(esperar(lambda: f"el puerto pasó al agente de la sesión activa (usuario {OTRO})"
                                in [l[22:] for l in primera.hogar.lineas_log()]), primera.hogar.lineas_log())
        self.assertIn("la sesión que dejó la pantalla pasó el puerto", [l[22:] for l in segunda.hogar.lineas_log()])

        # The meter is the second user's now: read only since its session came to the screen, and
        # kept for its page, as nobody waited for it.
        self.assertTrue(esperar(lambda: any("lectura OK" in l for l in segunda.hogar.lineas_log())),
                        segunda.hogar.lineas_log())
        bitacora = [l[22:] for l in segunda.hogar.lineas_log()]
        vio = [i for i, l in enumerate(bitacora) if l.startswith("apareció el medidor")]
        self.assertLess(bitacora.index("la sesión está activa: se toma el puerto"), vio[0], bitacora)

        # A remote session (no seat) takes no part: as ever, the taken port ends its start.
        # (The alert waits to be dismissed; the agent ends after it.)
        remota = self.agente("c3", REMOTO)
        self.assertTrue(esperar(lambda: any(l.startswith("rq-informe\talerta\tRivivu Quibel no pudo iniciar")
                                            for l in remota.informes())), remota.informes())
        remota.matar()
        self.assertEqual(quien_escucha(), OTRO)

        # And back.
        self.activa("c1", True)
        self.activa("c2", False)
        self.assertTrue(esperar(lambda: quien_escucha() == 0, limite=10), quien_escucha())
        self.assertTrue(esperar(lambda: segunda.estado() == OTRA_SESION))
        self.assertIsNone(primera.proceso.poll())
        self.assertIsNone(segunda.proceso.poll())

        # Behind again, the second agent kept its reading: its user's next read gets it at once.
        self.activa("c2", True)
        self.activa("c1", False)
        self.assertTrue(esperar(lambda: quien_escucha() == OTRO, limite=10), quien_escucha())
        lectura = []
        self.esperar_leer(lectura, esperar=1)
        self.assertEqual(json.loads(lectura[0]).get("serie"), "SIM-0001", lectura[0])

    def test_una_sesion_que_desaparece_deja_el_puerto(self):
        # The active session's object goes away without Active=false first (logind drops it, say
        # after a crash of its login manager), and the other session is made active.
        segunda = self.agente("c2", OTRO, SIMULADO)
        self.assertTrue(esperar(lambda: segunda.estado() == OTRA_SESION), "\n".join(segunda.lineas + segunda.error))
        primera = self.agente(None, 0)
        self.assertTrue(esperar(lambda: quien_escucha() == 0), "\n".join(primera.error))
        r = subprocess.run(["gdbus", "call", "--address", self.direccion, "--dest", "org.freedesktop.login1",
                            "--object-path", "/org/freedesktop/login1", "--method",
                            "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Manager", "SessionRemoved",
                            "so", "[<'c1'>, <objectpath '/org/freedesktop/login1/session/c1'>]"],
                           capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(["gdbus", "call", "--address", self.direccion, "--dest", "org.freedesktop.login1",
                            "--object-path", "/org/freedesktop/login1", "--method",
                            "org.freedesktop.DBus.Mock.RemoveObject", "/org/freedesktop/login1/session/c1"],
                           capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.activa("c2", True)
        self.assertTrue(esperar(lambda: quien_escucha() == OTRO, limite=10), quien_escucha())
        self.assertTrue(esperar(lambda: primera.estado() == OTRA_SESION))
        self.assertIsNone(primera.proceso.poll())

    def test_dos_sesiones_del_mismo_usuario(self):
        # The first user has a second session on the seat (c4). Its agent would find the user's
        # instance lock taken and end: the first session's agent serves whichever of the two is
        # at the screen.
        self.assertTrue(self.enviar("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession", "string:c4",
                                    "string:seat0", "uint32:0", "string:root", "boolean:false"))
        segunda = self.agente("c2", OTRO, SIMULADO)
        self.assertTrue(esperar(lambda: segunda.estado() == OTRA_SESION), "\n".join(segunda.lineas + segunda.error))
        primera = self.agente("c1", 0)
        self.assertTrue(esperar(lambda: quien_escucha() == 0), "\n".join(primera.error))
        for activa, inactiva, dueno in (("c4", "c1", 0), ("c2", "c4", OTRO), ("c4", "c2", 0), ("c1", "c4", 0)):
            with self.subTest(activa=activa):
                self.activa(activa, True)
                self.activa(inactiva, False)
                time.sleep(1)  # any hand-over would have started by now
                self.assertTrue(esperar(lambda: quien_escucha() == dueno, limite=10), quien_escucha())
                self.assertTrue(esperar(lambda: (primera.estado() == OTRA_SESION) == (dueno != 0)), primera.estado())
        self.assertIsNone(primera.proceso.poll())
        self.assertIsNone(segunda.proceso.poll())

    def test_el_puerto_nunca_queda_libre_para_un_extrano(self):
        # A user with no session on this seat loops bind() on the port while the screen passes
        # from one session to the other and back, and a page connects every millisecond: the
        # listener changes hands, so the port is never free, no connection is refused, and the
        # stranger never binds.
        segunda = self.agente("c2", OTRO, SIMULADO)
        self.assertTrue(esperar(lambda: segunda.estado() == OTRA_SESION), "\n".join(segunda.lineas + segunda.error))
        primera = self.agente(None, 0)
        self.assertTrue(esperar(lambda: quien_escucha() == 0), "\n".join(primera.error))
        extrano = subprocess.Popen(
            ["/usr/bin/setpriv", f"--reuid={REMOTO}", f"--regid={REMOTO}", "--clear-groups", "/usr/bin/python3", "-c",
             "import socket, sys, select\nprint('probando', flush=True)\n"
             "while not select.select([sys.stdin], [], [], 0)[0]:\n"
             "    s = socket.socket()\n"
             "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"  # TIME_WAIT must not shield the port
             "    try:\n"
             "        s.bind(('127.0.0.1', int(sys.argv[1])))\n"
             "        print('tomado', flush=True)\n"
             "        break\n"
             "    except OSError:\n"
             "        s.close()\n", str(PUERTO)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(extrano.stdout.close)
        self.addCleanup(extrano.wait)
        self.addCleanup(extrano.kill)
        self.assertEqual(extrano.stdout.readline().strip(), "probando")
        rechazos = []
        seguir = threading.Event()

        def pagina():
            while not seguir.is_set():
                try:
                    socket.create_connection(("127.0.0.1", PUERTO), timeout=5).close()
                except OSError as error:
                    rechazos.append(repr(error))
                time.sleep(0.001)

        hilo = threading.Thread(target=pagina)
        hilo.start()
        try:
            for activa, inactiva, dueno in (("c2", "c1", OTRO), ("c1", "c2", 0), ("c2", "c1", OTRO)):
                self.activa(activa, True)
                self.activa(inactiva, False)
                self.assertTrue(esperar(lambda: quien_escucha() == dueno, limite=10), quien_escucha())
        finally:
            seguir.set()
            hilo.join()
        extrano.stdin.close()
        self.assertEqual(extrano.stdout.read(), "", "el extraño tomó el puerto")
        self.assertEqual(rechazos, [])
        self.assertIsNone(primera.proceso.poll())
        self.assertIsNone(segunda.proceso.poll())

    def test_el_puerto_en_manos_de_un_extrano_se_nombra(self):
        # The active session's agent is gone, and a user with no session on this seat (the remote
        # one) takes the port before the other session comes to the screen: nothing can hand it
        # over, and its agent says who holds it, as a start would, and keeps trying.
        segunda = self.agente("c2", OTRO, SIMULADO)
        self.assertTrue(esperar(lambda: segunda.estado() == OTRA_SESION), "\n".join(segunda.lineas + segunda.error))
        primera = self.agente(None, 0)
        self.assertTrue(esperar(lambda: quien_escucha() == 0), "\n".join(primera.error))
        primera.matar()
        self.assertTrue(esperar(lambda: quien_escucha() is None))
        extrano = subprocess.Popen(
            ["/usr/bin/setpriv", f"--reuid={REMOTO}", f"--regid={REMOTO}", "--clear-groups", "/usr/bin/python3", "-c",
             # SO_REUSEADDR, as servers set it (Python's http.server does): connections an agent
             # answered and closed keep the port in TIME_WAIT for a minute, which a plain bind() is
             # refused for even with nobody listening.
             "import socket, sys\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('127.0.0.1', int(sys.argv[1])))\ns.listen()\n"
             "print('escuchando', flush=True)\nsys.stdin.read()\n", str(PUERTO)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(extrano.stdout.close)
        self.addCleanup(extrano.stdin.close)
        self.addCleanup(extrano.wait)
        self.addCleanup(extrano.kill)
        self.assertEqual(extrano.stdout.readline().strip(), "escuchando", sockets_del_puerto())
        self.activa("c2", True)
        self.activa("c1", False)
        self.assertTrue(esperar(lambda: any(l.startswith("rq-informe\talerta\tRivivu Quibel no pudo iniciar") and
                                            str(REMOTO) in l for l in segunda.informes()), limite=15),
                        "\n".join(segunda.informes()))
        self.assertTrue(esperar(lambda: segunda.estado() == "Otro programa tiene el puerto; se vuelve a probar"),
                        segunda.estado())
        self.assertTrue(any("el puerto no lo tiene un agente de este asiento" in l and str(REMOTO) in l
                            for l in segunda.hogar.lineas_log()), segunda.hogar.lineas_log())
        # The stranger leaves: the agent, still trying, takes the port.
        extrano.kill()
        self.assertTrue(esperar(lambda: quien_escucha() == OTRO, limite=10), quien_escucha())
        self.assertTrue(esperar(lambda: segunda.estado() not in (None, OTRA_SESION,
                                                                 "Otro programa tiene el puerto; se vuelve a probar")))
        self.assertIsNone(segunda.proceso.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
