// What the service tests share: a stand-in reader and a plain blocking TCP client.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "server/rutas.h"

namespace rq::prueba {

// A reader whose snapshot is fixed and whose requests wait until the test answers them.
class LectorFalso final : public rutas::Lector {
 public:
  Rivivu::Resumen foto{Rivivu::Estado::listo, "Lectura lista · medidor ABC", true, true, Rivivu::Causa::lista};
  bool fallarResumen = false;  // resumen() throws (set before any request)

  Rivivu::Resumen resumen() override {
    std::lock_guard lock(mutex_);
    if (fallarResumen) throw std::runtime_error("el lector falló");
    ++resumenes;
    char nombre[16] = {};
    pthread_getname_np(pthread_self(), nombre, sizeof nombre);
    hiloResumen = nombre;
    return foto;
  }
  Uuid pedir(double esperar, Rivivu::Oferta oferta) override {
    std::lock_guard lock(mutex_);
    char nombre[16] = {};
    pthread_getname_np(pthread_self(), nombre, sizeof nombre);
    hiloPedir = nombre;
    const Uuid id = Uuid::nuevo();
    pedidos.push_back({esperar, std::move(oferta), id});
    cambio_.notify_all();
    return id;
  }
  void retirar(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    retirados.push_back(id);
    cambio_.notify_all();
  }
  void devolver(std::shared_ptr<const Lectura> lectura) override {
    std::lock_guard lock(mutex_);
    devueltas.push_back(std::move(lectura));
    cambio_.notify_all();
  }
  // Waits (real time, bounded) until `n` readings have been handed back.
  bool esperarDevueltas(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cambio_.wait_for(lock, std::chrono::seconds(10), [&] { return devueltas.size() >= n; });
  }
  std::vector<std::shared_ptr<const Lectura>> devueltasHastaAhora() {
    std::lock_guard lock(mutex_);
    return devueltas;
  }

  // Waits (real time, bounded) until `n` requests have come in.
  bool esperarPedidos(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cambio_.wait_for(lock, std::chrono::seconds(10), [&] { return pedidos.size() >= n; });
  }
  // Offers request `i` its outcome (from the test's thread, as the reader does from its own);
  // true when it was taken.
  bool completar(std::size_t i, Rivivu::Resultado resultado) {
    if (auto* l = std::get_if<Lectura>(&resultado)) return ofrecer(i, std::make_shared<const Lectura>(std::move(*l)));
    return ofrecer(i, std::get<Error>(resultado));
  }
  bool ofrecer(std::size_t i, const Rivivu::Ofrecido& ofrecido) {
    Rivivu::Oferta o;
    {
      std::lock_guard lock(mutex_);
      o = std::move(pedidos.at(i).oferta);
    }
    return o(ofrecido);
  }
  double espera(std::size_t i) {
    std::lock_guard lock(mutex_);
    return pedidos.at(i).esperar;
  }
  // Waits (real time, bounded) until request `i` has been withdrawn.
  bool esperarRetiro(std::size_t i) {
    std::unique_lock lock(mutex_);
    return cambio_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(retirados.begin(), retirados.end(), pedidos.at(i).id) != retirados.end();
    });
  }
  std::size_t retiros() {
    std::lock_guard lock(mutex_);
    return retirados.size();
  }
  std::size_t pedidosHechos() {
    std::lock_guard lock(mutex_);
    return pedidos.size();
  }
  int resumenesHechos() {
    std::lock_guard lock(mutex_);
    return resumenes;
  }
  std::string hilo() {
    std::lock_guard lock(mutex_);
    return hiloResumen;
  }
  std::string hiloDePedir() {
    std::lock_guard lock(mutex_);
    return hiloPedir;
  }
  void olvidar() {
    std::lock_guard lock(mutex_);
    pedidos.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cambio_;
  struct Pedido {
    double esperar;
    Rivivu::Oferta oferta;
    Uuid id;
  };
  std::vector<Pedido> pedidos;
  std::vector<Uuid> retirados;
  std::vector<std::shared_ptr<const Lectura>> devueltas;
  int resumenes = 0;
  std::string hiloResumen;
  std::string hiloPedir;
};

// A log that keeps its lines; any thread.
class Anotaciones {
 public:
  std::function<void(const std::string&)> anotar() {
    return [this](const std::string& linea) {
      std::lock_guard lock(mutex_);
      lineas_.push_back(linea);
    };
  }
  std::vector<std::string> lineas() {
    std::lock_guard lock(mutex_);
    return lineas_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lineas_;
};

// A connection as the routes see it, recording what it is sent.
class ParFalso final : public rutas::Par {
 public:
  using rutas::Par::responder;
  void responder(std::shared_ptr<const std::string> respuesta, std::function<void()> siFalla) override {
    respuestas.push_back(*respuesta);
    compartidas.push_back(std::move(respuesta));
    siFalla_ = std::move(siFalla);
  }
  // The last answer's send fails.
  void fallarEnvio() {
    if (siFalla_) std::exchange(siFalla_, nullptr)();
  }
  bool sigueAhi() override { return sigue; }
  void vigilar(std::function<void()> alIrse) override { alIrse_ = std::move(alIrse); }
  // The peer goes while its request waits.
  void irse() {
    sigue = false;
    if (alIrse_) std::exchange(alIrse_, nullptr)();
  }

  bool sigue = true;
  std::vector<std::string> respuestas;
  std::vector<std::shared_ptr<const std::string>> compartidas;

 private:
  std::function<void()> alIrse_;
  std::function<void()> siFalla_;
};

// A blocking client socket to 127.0.0.1, on Asio so that it is the same on every system.
class Cliente {
 public:
  Cliente() : socket_(contexto_) { socket_.open(asio::ip::tcp::v4(), error_); }
  explicit Cliente(std::uint16_t puerto) : Cliente() { conectar(puerto); }
  ~Cliente() { cerrar(); }
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;

  bool conectar(std::uint16_t puerto) {
    socket_.connect({asio::ip::address_v4::loopback(), puerto}, error_);
    return !error_;
  }
  bool enviar(std::string_view datos) {
    socket_.non_blocking(false, error_);
    asio::write(socket_, asio::buffer(datos.data(), datos.size()), error_);
    return !error_;
  }
  // Stops sending: the service sees the peer finish.
  void terminarEnvio() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error_); }
  // True when something (bytes or the end) can be read within `ms` milliseconds.
  bool hayAlgo(int ms) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    socket_.non_blocking(true, error_);
    char byte;
    for (;;) {
      asio::error_code error;
      socket_.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
      if (error != asio::error::would_block) return true;
      if (std::chrono::steady_clock::now() >= limite) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Everything until the service closes (at most `segundos` of real time).
  std::string leerTodo(int segundos = 10) {
    std::string todo;
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
    char buf[4096];
    while (std::chrono::steady_clock::now() < limite) {
      if (!hayAlgo(100)) continue;
      asio::error_code error;
      const std::size_t n = socket_.receive(asio::buffer(buf), 0, error);
      if (error || n == 0) {
        cerradoPorServicio = true;
        break;
      }
      todo.append(buf, n);
    }
    return todo;
  }
  // Closes with a reset instead of an orderly end.
  void abortar() {
    socket_.set_option(asio::socket_base::linger(true, 0), error_);
    cerrar();
  }
  void cerrar() {
    if (socket_.is_open()) socket_.close(error_);
  }

  asio::ip::tcp::socket& socket() { return socket_; }

  bool cerradoPorServicio = false;

 private:
  asio::io_context contexto_;
  asio::ip::tcp::socket socket_;
  asio::error_code error_;
};

// One request over a fresh connection, answered in full.
inline std::string pedirPorRed(std::uint16_t puerto, std::string_view peticion) {
  Cliente c(puerto);
  c.enviar(peticion);
  return c.leerTodo();
}

inline std::string conOrigen(std::string_view linea, std::string_view origen, std::string_view extra = "") {
  std::string s(linea);
  s += "\r\nHost: 127.0.0.1:47823\r\nOrigin: ";
  s += origen;
  s += "\r\n";
  s += extra;
  s += "\r\n";
  return s;
}

// The body of an answer (what follows the blank line).
inline std::string cuerpoDe(const std::string& respuesta) {
  const auto pos = respuesta.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : respuesta.substr(pos + 4);
}

}  // namespace rq::prueba
