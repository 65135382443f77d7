#include "meter/transporte.h"

#include <utility>
#include <variant>

namespace rq::usb {

namespace {

class EnumeracionPorClase final : public Enumeracion {
 public:
  EnumeracionPorClase(std::unique_ptr<Enumeracion> hid, std::unique_ptr<Enumeracion> libusb,
                      const std::function<bool(std::int64_t)>& paraHid)
      : hid_(std::move(hid)), libusb_(std::move(libusb)), paraHid_(paraHid) {}

  std::unique_ptr<Servicio> siguiente() override {
    if (hid_) {
      if (auto s = hid_->siguiente()) return s;
      hid_.reset();
    }
    while (libusb_) {
      auto s = libusb_->siguiente();
      if (!s) {
        libusb_.reset();
        break;
      }
      // An interface whose class cannot be read is left to libusb, as before there was a choice.
      const Propiedad clase = s->propiedad("bInterfaceClass");
      const auto* numero = std::get_if<std::int64_t>(&clase);
      if (numero && paraHid_ && paraHid_(*numero)) continue;
      return s;
    }
    return nullptr;
  }

 private:
  std::unique_ptr<Enumeracion> hid_;
  std::unique_ptr<Enumeracion> libusb_;
  std::function<bool(std::int64_t)> paraHid_;  // a copy: a walk may outlive its bus
};

class BusPorClase final : public Bus {
 public:
  BusPorClase(std::unique_ptr<Bus> libusb, std::unique_ptr<Bus> hid, std::function<bool(std::int64_t)> paraHid)
      : libusb_(std::move(libusb)), hid_(std::move(hid)), paraHid_(std::move(paraHid)) {}

  // nullptr only when neither transport can be asked.
  std::unique_ptr<Enumeracion> enumerar() override {
    auto hid = hid_ ? hid_->enumerar() : nullptr;
    auto libusb = libusb_ ? libusb_->enumerar() : nullptr;
    if (!hid && !libusb) return nullptr;
    return std::make_unique<EnumeracionPorClase>(std::move(hid), std::move(libusb), paraHid_);
  }

 private:
  std::unique_ptr<Bus> libusb_;
  std::unique_ptr<Bus> hid_;
  std::function<bool(std::int64_t)> paraHid_;
};

}  // namespace

std::unique_ptr<Bus> busPorClase(std::unique_ptr<Bus> libusb, std::unique_ptr<Bus> hid,
                                 std::function<bool(std::int64_t clase)> paraHid) {
  return std::make_unique<BusPorClase>(std::move(libusb), std::move(hid), std::move(paraHid));
}

}  // namespace rq::usb
