// The usbfs side of the emulated meter: the ioctls libusb makes on the device node, answered as
// the kernel would answer them for a meter on the bus (or for one just unplugged).
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <linux/usbdevice_fs.h>
#pragma GCC diagnostic pop

#include "emulador.h"
#include "temporizador.h"

namespace rq::emulado {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t b : bytes) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// A string descriptor: its length, type 3, the text in UTF-16LE.
std::vector<std::uint8_t> cadena(const std::string& texto) {
  std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * texto.size()), 0x03};
  for (char c : texto) {
    d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0x00);
  }
  return d;
}

}  // namespace

int Emulador::control(std::uint8_t* datos, std::size_t largo) {
  // The setup packet, then room for the answer.
  if (largo < 8) return -1;
  const std::uint8_t tipo = datos[0], pedido = datos[1];
  const unsigned valor = datos[2] | datos[3] << 8;
  const std::size_t pedidos = datos[6] | datos[7] << 8;
  if (tipo != 0x80 || pedido != 0x06 || (valor >> 8) != 0x03) return -1;  // GET_DESCRIPTOR, string
  std::vector<std::uint8_t> d;
  switch (valor & 0xFF) {
    case 0: d = {0x04, 0x03, 0x09, 0x04}; break;  // US English only
    case 1: d = cadena("Rivivu"); break;
    case 2: d = cadena("Medidor emulado"); break;
    case 3: d = cadena(o_.serie); break;
    default: return -1;
  }
  const std::size_t n = std::min({d.size(), pedidos, largo - 8});
  std::memcpy(datos + 8, d.data(), n);
  anotar("control cadena " + std::to_string(valor & 0xFF));
  return static_cast<int>(n);
}

void Emulador::terminar(Urb& u, int estado, int bytes) {
  auto* urb = static_cast<usbdevfs_urb*>(static_cast<void*>(u.urb->data));
  urb->status = estado;
  urb->actual_length = bytes;
  hechos_.push_back(u);
}

void Emulador::soltar(Urb& u) {
  if (u.buffer) g_object_unref(u.buffer);
  g_object_unref(u.urb);
}

gboolean Emulador::alIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* cliente, gpointer datos) {
  return static_cast<Emulador*>(datos)->ioctl(cliente);
}

gboolean Emulador::ioctl(UMockdevIoctlClient* cliente) {
  std::unique_lock lock(mutex_);
  const gulong pedido = umockdev_ioctl_client_get_request(cliente);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(cliente);
  GError* error = nullptr;
  auto fallar = [&](int e) {
    umockdev_ioctl_client_complete(cliente, -1, e);
    return TRUE;
  };
  auto bien = [&](long r = 0) {
    umockdev_ioctl_client_complete(cliente, r, 0);
    return TRUE;
  };

  if (pedido == USBDEVFS_REAPURB || pedido == USBDEVFS_REAPURBNDELAY) {
    UMockdevIoctlData* destino = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
    if (!destino) return fallar(EFAULT);
    if (!hechos_.empty()) {
      Urb u = hechos_.front();
      hechos_.pop_front();
      umockdev_ioctl_data_set_ptr(destino, 0, u.urb);
      umockdev_ioctl_data_unref(destino);
      bien();
      soltar(u);
      return TRUE;
    }
    umockdev_ioctl_data_unref(destino);
    if (!conectado_) return fallar(ENODEV);
    if (o_.sinPausa) return fallar(EAGAIN);
    // Nothing finished: say so only after a millisecond, or the host's poll loop, which sees
    // the emulated node always ready, spins a core.
    g_object_ref(cliente);
    despues(0.001, [cliente] {
      umockdev_ioctl_client_complete(cliente, -1, EAGAIN);
      g_object_unref(cliente);
      return false;
    });
    return TRUE;
  }

  if (!conectado_) return fallar(ENODEV);

  switch (pedido) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      if (!caps) return fallar(EFAULT);
      const std::uint32_t valor = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &valor, sizeof valor);
      umockdev_ioctl_data_unref(caps);
      return bien();
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (o_.fallaAlAbrir == herramientas::FallaAlAbrir::ocupado) {
        anotar("ocupado");
        return fallar(EBUSY);
      }
      anotar("abrir");
      return bien();
    case USBDEVFS_RELEASEINTERFACE:
      anotar("cerrar");
      return bien();
    case USBDEVFS_GETDRIVER:
      return fallar(ENODATA);
    case USBDEVFS_IOCTL:
      return fallar(ENODATA);  // no kernel driver to detach
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
      return bien();
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
      if (!d) return fallar(EFAULT);
      auto* urb = static_cast<usbdevfs_urb*>(static_cast<void*>(d->data));
      if (urb->buffer_length < 0 || urb->buffer_length > 65536) {
        umockdev_ioctl_data_unref(d);
        return fallar(EINVAL);
      }
      UMockdevIoctlData* b = urb->buffer_length > 0
                                 ? umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                               static_cast<gsize>(urb->buffer_length), &error)
                                 : nullptr;
      if (b) g_object_ref(b);  // kept until reaped; the urb holds it as well
      Urb u{d, b, d->client_addr, urb->endpoint};
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // hidapi asks for the strings as it lists the device; libusb reads descriptors from sysfs.
        const int bytes = b ? control(b->data, static_cast<std::size_t>(b->data_len)) : -1;
        terminar(u, bytes < 0 ? -EPIPE : 0, bytes < 0 ? 0 : bytes);
      } else if (urb->endpoint & 0x80) {
        pendientes_.push_back(u);
        emparejar();
      } else if (o_.envioColgado) {
        retenidos_.push_back(u);
        anotar("envio retenido");
      } else {
        std::vector<std::uint8_t> datos;
        if (b) datos.assign(b->data, b->data + b->data_len);
        anotar("envio " + hex(datos));
        terminar(u, 0, urb->buffer_length);
        alComando(datos);
        emparejar();
      }
      return bien();
    }
    case USBDEVFS_DISCARDURB: {
      const unsigned long direccion = *static_cast<unsigned long*>(static_cast<void*>(arg->data));
      for (auto it = pendientes_.begin(); it != pendientes_.end(); ++it) {
        if (it->direccion == direccion) {
          Urb u = *it;
          pendientes_.erase(it);
          terminar(u, -ENOENT, 0);
          anotar("descarte");
          return bien();
        }
      }
      for (const Urb& u : retenidos_) {
        // Taken as cancelled, and never finished: only unplugging the meter ends it.
        if (u.direccion == direccion) {
          anotar("descarte retenido");
          return bien();
        }
      }
      return fallar(EINVAL);
    }
    default:
      return fallar(ENOTTY);
  }
}

}  // namespace rq::emulado
