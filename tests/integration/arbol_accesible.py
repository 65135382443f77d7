"""Prints, as JSON, the accessible tree (AT-SPI, as a screen reader reads it) of the applications
on the accessibility bus of the process whose id is given: for each node its role, its name, whether
it is showing, whether it can take the keyboard focus and whether it has it. Run with the system's Python (python3-pyatspi)."""

import json
import sys

import pyatspi


def nodo(accesible, profundidad=0):
    hijos = []
    if profundidad < 12:
        for i in range(accesible.childCount):
            hijo = accesible.getChildAtIndex(i)
            if hijo is not None:
                hijos.append(nodo(hijo, profundidad + 1))
    estado = accesible.getState()
    return {"rol": accesible.getRoleName(), "nombre": accesible.name,
            "visible": estado.contains(pyatspi.STATE_SHOWING), "enfocado": estado.contains(pyatspi.STATE_FOCUSED),
            "enfocable": estado.contains(pyatspi.STATE_FOCUSABLE),
            "hijos": hijos}


def del_proceso(app, pid):
    try:
        return app.get_process_id() == pid
    except Exception:  # an application that went away meanwhile
        return False


# The applications of the process whose id is given, each as it is announced by name.
escritorio = pyatspi.Registry.getDesktop(0)
pid = int(sys.argv[1])
print(json.dumps([nodo(app) for app in escritorio if app is not None and del_proceso(app, pid)]))
