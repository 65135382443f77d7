"""Prints, as JSON, the accessible tree (AT-SPI, as a screen reader reads it) of the applications
on the accessibility bus whose name is given: for each node its role, its name, whether it is
showing and whether it has the keyboard focus. Run with the system's Python (python3-pyatspi)."""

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
            "hijos": hijos}


escritorio = pyatspi.Registry.getDesktop(0)
print(json.dumps([nodo(app) for app in escritorio if app is not None and app.name in sys.argv[1:]]))
