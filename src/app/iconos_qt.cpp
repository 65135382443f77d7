#include "iconos_qt.h"

#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QSvgRenderer>
#include <map>

namespace rq {

QIcon iconoDe(const std::string& simbolo) {
  static std::map<std::string, QIcon> cache;
  if (const auto it = cache.find(simbolo); it != cache.end()) return it->second;
  QSvgRenderer dibujo(QString(":/iconos/%1.svg").arg(QString::fromStdString(simbolo)));
  QIcon icono;
  if (dibujo.isValid()) {
    // 16 to 22 px on most panels, twice that on dense screens.
    for (const int lado : {16, 22, 24, 32, 44, 48, 64}) {
      QPixmap pixmap(lado, lado);
      pixmap.fill(Qt::transparent);
      QPainter pintor(&pixmap);
      pintor.setRenderHint(QPainter::Antialiasing);
      dibujo.render(&pintor);
      pintor.end();
      icono.addPixmap(pixmap);
    }
  }
  cache.emplace(simbolo, icono);
  return icono;
}

}  // namespace rq
