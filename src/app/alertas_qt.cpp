#include "alertas_qt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include "app/decisiones.h"
#include "observador_qt.h"

namespace rq {

namespace {
// The alert on screen: main thread only. Alerts nest at most by accident; the inner one's end
// gives the outer one back.
QMessageBox* abierta = nullptr;
}  // namespace

void cambiarAlerta(const std::string& informativo, ObservadorQt& observador) {
  if (abierta == nullptr) return;
  abierta->setInformativeText(QString::fromStdString(informativo));
  observador.alertaCambiada(informativo);
}

void mostrarAlerta(const std::string& mensaje, const std::string& informativo, ObservadorQt& observador) {
  QMessageBox caja(QMessageBox::NoIcon, textos::nombre, QString::fromStdString(mensaje), QMessageBox::Ok);
  caja.setTextFormat(Qt::PlainText);
  caja.setInformativeText(QString::fromStdString(informativo));
  caja.setWindowFlag(Qt::WindowStaysOnTopHint);
  observador.alerta(mensaje, informativo);
  if (const QAbstractButton* boton = caja.button(QMessageBox::Ok)) observador.botonAlerta(boton->text().toStdString());
  caja.show();
  caja.raise();
  caja.activateWindow();
  QMessageBox* antes = abierta;
  abierta = &caja;
  caja.exec();
  abierta = antes;
  observador.alertaCerrada();
}

}  // namespace rq
