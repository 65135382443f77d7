"""Starting the agent binary as a real process, for the integration tests.

Each run gets a fresh home folder and runtime folder, so it never sees the developer's own login
file, log or instance lock, and two runs never share a lock unless a test asks them to.
"""

import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import time

PUERTO = 47823


class Hogar:
    """A temporary home folder with its own runtime folder (mode 0700, as XDG asks) and its own
    temporary folder (TMPDIR), so that nothing of a test meets another's in /tmp."""

    def __init__(self, prefijo="rq-agente-"):
        self.raiz = tempfile.mkdtemp(prefix=prefijo)
        self.run = os.path.join(self.raiz, "run")
        os.makedirs(self.run, mode=0o700)
        self.tmp = os.path.join(self.raiz, "tmp")
        os.makedirs(self.tmp, mode=0o700)

    @property
    def log(self):
        return os.path.join(self.raiz, ".local", "state", "rivivu-quibel", "RivivuQuibel.log")

    @property
    def autostart(self):
        return os.path.join(self.raiz, ".config", "autostart", "com.tarsen.rivivu-quibel.desktop")

    def lineas_log(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def entorno(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                            "XPC_SERVICE_NAME", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM")}
        env["HOME"] = self.raiz
        env["XDG_RUNTIME_DIR"] = self.run
        env["TMPDIR"] = self.tmp
        # Not the machine's /etc/xdg: a login start installed there for every user is not the test's.
        env["XDG_CONFIG_DIRS"] = os.path.join(self.raiz, "etc-xdg")
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def borrar(self):
        shutil.rmtree(self.raiz, ignore_errors=True)


class Agente:
    """One agent process; its standard output and error are gathered line by line."""

    def __init__(self, binario, env, argumentos=(), **opciones):
        self.proceso = subprocess.Popen([binario, *argumentos], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, **opciones)
        self.salida = queue.Queue()
        self.lineas = []
        self.error = []
        self._hilos = [threading.Thread(target=self._leer, args=(self.proceso.stdout, self.salida.put), daemon=True),
                       threading.Thread(target=self._leer, args=(self.proceso.stderr, self.error.append), daemon=True)]
        for hilo in self._hilos:
            hilo.start()

    @staticmethod
    def _leer(flujo, poner):
        for linea in iter(flujo.readline, b""):
            poner(linea.decode("utf-8", "replace").rstrip("\n"))

    def esperar_linea(self, condicion, limite=20.0):
        """The first line of standard output (after those already seen) for which condicion holds."""
        fin = time.monotonic() + limite
        while True:
            restante = fin - time.monotonic()
            if restante <= 0:
                raise AssertionError("no llegó la línea esperada; salida hasta ahora:\n" + "\n".join(self.lineas)
                                     + "\nerror:\n" + "\n".join(self.error))
            try:
                linea = self.salida.get(timeout=restante)
            except queue.Empty:
                continue
            self.lineas.append(linea)
            if condicion(linea):
                return linea

    def terminar_y_esperar(self, limite=20.0):
        """Waits for the process to end by itself; returns its exit status."""
        codigo = self.proceso.wait(timeout=limite)
        for hilo in self._hilos:
            hilo.join(timeout=5)
        return codigo

    def texto_error(self):
        """Standard error so far; all of it once the process has ended. The readers of a live
        process end only when it does, so they are joined only then: waiting for them earlier
        would only wait out the time limit."""
        if self.proceso.poll() is not None:
            for hilo in self._hilos:
                hilo.join(timeout=5)
        return "\n".join(self.error)

    def matar(self):
        if self.proceso.poll() is None:
            self.proceso.terminate()
            try:
                self.proceso.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proceso.kill()
                self.proceso.wait()
        for hilo in self._hilos:
            hilo.join(timeout=5)
        for flujo in (self.proceso.stdout, self.proceso.stderr):
            flujo.close()


def puerto_responde(puerto=PUERTO):
    try:
        with socket.create_connection(("127.0.0.1", puerto), timeout=1):
            return True
    except OSError:
        return False


def quien_escucha(puerto=PUERTO):
    """Who listens on the port now (for failure messages): the machine may be shared."""
    try:
        r = subprocess.run(["ss", "-ltnp", f"sport = :{puerto}"], capture_output=True, text=True, timeout=5)
        return r.stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return "(ss no disponible)"


def esperar(condicion, limite=20.0, paso=0.05):
    fin = time.monotonic() + limite
    while time.monotonic() < fin:
        if condicion():
            return True
        time.sleep(paso)
    return condicion()
