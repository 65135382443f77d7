#include "alertas_qt.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QString>

#include "app/decisiones.h"
#include "observador_qt.h"

namespace rq {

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
  caja.exec();
  observador.alertaCerrada();
}

}  // namespace rq
