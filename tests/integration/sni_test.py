"""A StatusNotifierItem tray host (gtk-sni-tray-standalone, a host and watcher as KDE Plasma,
GNOME's AppIndicator extension, Xfce, waybar or swaybar are) on a private session bus under Xvfb,
started only after the agent, then killed and started again, twice: each time the agent's item
registers with it within a few seconds, and its window is shown exactly while no host is there.
The menu the host draws is the one exported over D-Bus (dbusmenu): read it back whole, and choose
a line through it. And on X11 the icon follows the kind of host that is there, XEmbed to
StatusNotifierItem and back, by the agent executing itself again in its own process.

Environment: RQ_AGENTE, RQ_VERSION, RQ_HOST, RQ_CAPTURAS.
"""

import os
import re
import subprocess
import time
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agente import Agente, Hogar, esperar, puerto_responde  # noqa: E402
from escritorio import (CAPTURAS, HOST, VERSION, BusDeSesion, Pantalla, campos, informe,  # noqa: E402
                        ventanas_visibles, x)

BINARIO = os.environ["RQ_AGENTE"]
WATCHER = "org.kde.StatusNotifierWatcher"


class ConHostSni(unittest.TestCase):
    """Xvfb without a tray, a private session bus, and a StatusNotifierItem host started at will."""

    def setUp(self):
        os.makedirs(CAPTURAS, exist_ok=True)
        self.assertTrue(esperar(lambda: not puerto_responde(), limite=30), "el puerto 47823 está ocupado")
        self.pantalla = Pantalla(bandeja=False)
        self.bus = BusDeSesion()
        self.hogar = Hogar("rq-sni-")
        self.agente = self.host = None

    def tearDown(self):
        if self.agente is not None:
            self.agente.matar()
        self.parar_host()
        self.bus.cerrar()
        self.pantalla.cerrar()
        self.hogar.borrar()

    def arrancar_host(self):
        """Starts the host and waits until its watcher has it registered. The stand-in host has a
        start-up race of its own: its host half may ask its watcher for the items before the
        watcher has put its object on the bus, gets UnknownObject and ends (under load, about one
        start in ten). Such a start is made again: to the agent it is a panel that crashed at once,
        which it must survive anyway. The agent's own time is counted from the host being there."""
        errores = []
        for intento in range(3):
            registro = os.path.join(self.hogar.raiz, f"host-{intento}.err")
            with open(registro, "w") as salida:
                self.host = subprocess.Popen(["gtk-sni-tray-standalone", "--watcher"], stdout=subprocess.DEVNULL,
                                             stderr=salida,
                                             env=dict(os.environ, DISPLAY=self.pantalla.display,
                                                      DBUS_SESSION_BUS_ADDRESS=self.bus.direccion))
            esperar(lambda: self.host.poll() is not None or self.host_registrado(), limite=15)
            if self.host.poll() is None and self.host_registrado():
                return
            self.parar_host()
            with open(registro, errors="replace") as f:
                errores.append(f.read().strip())
        self.fail("gtk-sni-tray-standalone no arrancó en 3 intentos:\n" + "\n".join(errores))

    def host_registrado(self):
        r = self.bus.gdbus("-d", WATCHER, "-o", "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                           WATCHER, "IsStatusNotifierHostRegistered")
        return r is not None and "true" in r

    def parar_host(self):
        if self.host is not None:
            self.host.kill()
            self.host.wait(timeout=10)
            self.host = None

    def registrados(self):
        r = self.bus.gdbus("-d", WATCHER, "-o", "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                           WATCHER, "RegisteredStatusNotifierItems")
        return re.findall(r"'([^']+)'", r or "")

    def ventana_visible(self):
        return bool(ventanas_visibles(self.pantalla.display, self.agente.proceso.pid))

    def menu_exportado(self, item):
        """The dbusmenu layout of the registered item: (id, properties text) of each line."""
        servicio, _, ruta = item.partition("/")
        ruta = "/" + ruta if ruta else "/StatusNotifierItem"
        menu = self.bus.gdbus("-d", servicio, "-o", ruta, "-m", "org.freedesktop.DBus.Properties.Get",
                              "org.kde.StatusNotifierItem", "Menu")
        camino = re.search(r"objectpath '([^']+)'", menu or "")
        self.assertIsNotNone(camino, menu)
        disposicion = self.bus.gdbus("-d", servicio, "-o", camino.group(1), "-m", "com.canonical.dbusmenu.GetLayout",
                                     "--", "0", "-1", "@as []")
        self.assertIsNotNone(disposicion)
        # Each child: (id, {properties}, [children])
        hijos = re.findall(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", disposicion)
        return servicio, camino.group(1), hijos



class HostSni(ConHostSni):
    def test_el_icono_vuelve_con_cada_host_y_la_ventana_solo_sin_host(self):
        d = self.pantalla.display
        self.agente = Agente(BINARIO, self.hogar.entorno(DISPLAY=d,
                                                         DBUS_SESSION_BUS_ADDRESS=self.bus.direccion))
        # No host yet (the race at login): the window stands in.
        self.assertEqual(campos(self.agente.esperar_linea(informe("bandeja"))), ["bandeja", "no-disponible"])
        self.agente.esperar_linea(informe("alerta"))
        self.agente.esperar_linea(informe("ventana-abierta"))
        self.assertTrue(esperar(lambda: len(ventanas_visibles(d, self.agente.proceso.pid)) == 2, limite=10))
        x(d, "xdotool", "key", "Return")
        self.agente.esperar_linea(informe("alerta-cerrada"))
        self.assertTrue(esperar(self.ventana_visible, limite=5))

        # Every registration call on the bus, as the watcher receives it: a host may list a second
        # registration from another connection as one item, and still draw two drops.
        monitor = subprocess.Popen(["dbus-monitor", "--address", self.bus.direccion,
                                    "type='method_call',interface='org.kde.StatusNotifierWatcher',"
                                    "member='RegisterStatusNotifierItem'"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: (monitor.kill(), monitor.wait(), monitor.stdout.close()))
        llamadas = []
        threading.Thread(target=lambda: [llamadas.append(l) for l in monitor.stdout
                                         if "member=RegisterStatusNotifierItem" in l], daemon=True).start()
        for vuelta in range(6):
            # A host appears (late at first, then restarted): the item registers, once (one drop
            # in the host), and the window goes.
            antes = len(llamadas)
            self.arrancar_host()
            self.assertTrue(esperar(lambda: len(self.registrados()) >= 1, limite=5),
                            f"vuelta {vuelta}: el ítem no se registró ({self.registrados()})")
            # Past the agent's own two looks at its registration (1.5 s and 3 s after the host
            # came): still one item, from one call.
            time.sleep(3.5)
            self.assertEqual(len(self.registrados()), 1, f"vuelta {vuelta}: {self.registrados()}")
            # Two drops come from registrations on two live connections. On a loaded machine the
            # watcher may list the item late, and the agent's second look registers it again
            # (Qt's icon hidden and shown, on a connection of its own): then the earlier
            # connection must be gone from the bus, so that the host drops its item.
            remitentes = [m.group(1) for m in (re.search(r"sender=(\S+)", l) for l in llamadas[antes:]) if m]
            self.assertGreaterEqual(len(remitentes), 1, f"vuelta {vuelta}: {llamadas[antes:]}")
            vivos = [r for r in dict.fromkeys(remitentes)
                     if "true" in (self.bus.gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                                                  "-m", "org.freedesktop.DBus.NameHasOwner", r) or "")]
            self.assertEqual(len(vivos), 1, f"vuelta {vuelta}: {llamadas[antes:]}; vivos {vivos}")
            self.assertEqual(campos(self.agente.esperar_linea(informe("bandeja"), limite=5)), ["bandeja", "disponible"])
            self.assertTrue(esperar(lambda: not self.ventana_visible(), limite=5), f"vuelta {vuelta}: la ventana sigue")
            if vuelta == 0:
                self.revisar_menu_exportado()
            # The host goes (a panel crash): the window is back.
            self.parar_host()
            self.assertEqual(campos(self.agente.esperar_linea(informe("bandeja"), limite=5)),
                             ["bandeja", "no-disponible"])
            self.assertTrue(esperar(self.ventana_visible, limite=5), f"vuelta {vuelta}: no volvió la ventana")
            if vuelta == 0:
                self.pantalla.captura("sni-sin-host-ventana.png")
        self.assertIsNone(self.agente.proceso.poll())

    def revisar_menu_exportado(self):
        servicio, camino, hijos = self.menu_exportado(self.registrados()[0])
        lineas = []
        for ident, propiedades in hijos:
            if "'separator'" in propiedades:
                lineas.append(["separador"])
                continue
            etiqueta = re.search(r"'label': <'([^']*)'>", propiedades)
            lineas.append([etiqueta.group(1) if etiqueta else "",
                           "inactiva" if "'enabled': <false>" in propiedades else "activa",
                           "marca" if "'toggle-type': <'checkmark'>" in propiedades else "",
                           "tecla" if "'shortcut'" in propiedades else ""])
        # The seven lines; only the login toggle carries a check mark; no line shows a shortcut.
        self.assertEqual(lineas, [
            ["Rivivu Quibel " + VERSION, "inactiva", "", ""],
            ["Esperando el medidor", "inactiva", "", ""],
            ["separador"],
            ["Abrir " + HOST, "activa", "", ""],
            ["Abrir al iniciar sesión", "activa", "marca", ""],
            ["separador"],
            ["Salir", "activa", "", ""],
        ])
        # Chosen through the host's menu: the login toggle writes the autostart entry.
        self.assertFalse(os.path.exists(self.hogar.autostart))
        inicio = hijos[4][0]
        self.bus.gdbus("-d", servicio, "-o", camino, "-m", "com.canonical.dbusmenu.Event", "--", inicio, "clicked",
                       "<0>", "uint32 0")
        self.assertTrue(esperar(lambda: os.path.exists(self.hogar.autostart), limite=5))
        self.assertTrue(esperar(lambda: "'toggle-state': <1>" in self.menu_exportado(self.registrados()[0])[2][4][1],
                                limite=5))
        self.pantalla.captura("sni-host.png")


class CambioDeClase(ConHostSni):
    """On X11 the icon follows whichever kind of tray host is there: Qt fixes its kind at its
    first icon, so once only a host of the other kind is left the agent executes itself again in
    its own process (the same pid, no welcome, the log says why) and the new image uses that host."""

    def arrancar_agente(self):
        d = self.pantalla.display
        self.agente = Agente(BINARIO, self.hogar.entorno(DISPLAY=d, DBUS_SESSION_BUS_ADDRESS=self.bus.direccion))
        self.agente.esperar_linea(informe("alerta"))
        self.assertTrue(esperar(lambda: len(ventanas_visibles(d, self.agente.proceso.pid)) >= 1, limite=10))
        x(d, "xdotool", "key", "Return")
        self.agente.esperar_linea(informe("alerta-cerrada"))

    def reiniciado(self):
        return any("reiniciado sin cerrar la sesión para usar otra bandeja del sistema" in l
                   for l in self.hogar.lineas_log())

    def test_de_xembed_a_sni(self):
        self.pantalla.arrancar_bandeja()
        self.arrancar_agente()
        self.assertTrue(esperar(lambda: self.pantalla.icono() is not None, limite=10), "no se acopló en trayer")
        pid = self.agente.proceso.pid
        self.pantalla.cerrar_bandeja()
        self.arrancar_host()
        self.assertTrue(esperar(self.reiniciado, limite=15), "\n".join(self.hogar.lineas_log()))
        self.assertTrue(esperar(lambda: len(self.registrados()) == 1, limite=10), self.registrados())
        self.assertEqual(self.agente.proceso.pid, pid)
        self.assertIsNone(self.agente.proceso.poll())
        # No second welcome from the new image.
        time.sleep(1)
        self.assertEqual(sum(1 for l in self.agente.lineas if l.startswith("rq-informe\talerta\t")), 1)
        self.assertTrue(puerto_responde())

    def test_de_sni_a_xembed(self):
        self.arrancar_host()
        self.arrancar_agente()
        self.assertTrue(esperar(lambda: len(self.registrados()) == 1, limite=10), self.registrados())
        self.parar_host()
        self.pantalla.arrancar_bandeja()
        self.assertTrue(esperar(self.reiniciado, limite=15), "\n".join(self.hogar.lineas_log()))
        self.assertTrue(esperar(lambda: self.pantalla.icono() is not None, limite=10), "no se acopló en trayer")
        self.assertIsNone(self.agente.proceso.poll())
        self.assertTrue(puerto_responde())


if __name__ == "__main__":
    unittest.main(verbosity=2)
