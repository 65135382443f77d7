"""The fleet policies' ADMX template and its Spanish ADML, read as Group Policy reads them: every
text the template names is in the ADML, the policy writes the page's origin (and nothing else)
into Chrome's and Edge's two lists when enabled and deletes it when disabled.
    politicas.py POLICIES_DIR PAGE_URL"""
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
CLAVES = {f"Software\\Policies\\{navegador}\\{lista}"
          for navegador in ("Google\\Chrome", "Microsoft\\Edge")
          for lista in ("LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls")}


def main(carpeta, pagina):
    admx = ET.parse(f"{carpeta}/RivivuQuibel.admx").getroot()
    adml = ET.parse(f"{carpeta}/es-ES/RivivuQuibel.adml").getroot()
    textos = {s.get("id") for s in adml.iterfind("p:resources/p:stringTable/p:string", NS)}
    nombrados = set()
    for elemento in admx.iter():
        for valor in elemento.attrib.values():
            if valor.startswith("$(string.") and valor.endswith(")"):
                nombrados.add(valor[len("$(string."):-1])
    assert nombrados and nombrados <= textos, f"textos sin ADML: {sorted(nombrados - textos)}"
    assert admx.find("p:policyNamespaces/p:target", NS) is not None
    (politica,) = admx.iterfind("p:policies/p:policy", NS)
    assert politica.get("class") == "Machine"
    habilitada = {(i.get("key"), i.get("valueName")): i.find("p:value/p:string", NS).text
                  for i in politica.iterfind("p:enabledList/p:item", NS)}
    assert habilitada == {(clave, "1"): pagina for clave in CLAVES}, habilitada
    deshabilitada = {(i.get("key"), i.get("valueName")) for i in politica.iterfind("p:disabledList/p:item", NS)
                     if i.find("p:value/p:delete", NS) is not None}
    assert deshabilitada == set(habilitada), deshabilitada
    print("ADMX y ADML: concuerdan; solo", pagina, "en las cuatro listas")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
