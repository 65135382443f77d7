// The startup alerts on Qt: a modal QMessageBox with the single default button, kept in front.
#pragma once

#include <string>

namespace rq {

class ObservadorQt;

// Returns once the user has dismissed it.
void mostrarAlerta(const std::string& mensaje, const std::string& informativo, ObservadorQt& observador);
// The informative text of the alert on screen, if one is.
void cambiarAlerta(const std::string& informativo, ObservadorQt& observador);

}  // namespace rq
