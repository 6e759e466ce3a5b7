#include "board_record.hpp"

namespace quorvane {

std::shared_ptr<SerialPort> BoardRecord::port() const {
    std::lock_guard lock(mutex_);
    return arduino_serial_connection_;
}

void BoardRecord::publish(std::shared_ptr<SerialPort> port) {
    std::lock_guard lock(mutex_);
    arduino_serial_connection_ = std::move(port);
}

void BoardRecord::close_port() {
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(mutex_);
        port = std::move(arduino_serial_connection_);
        arduino_serial_connection_.reset();
    }
    if (port) port->close();
}

void BoardRecord::drop(const std::shared_ptr<SerialPort>& lost) {
    lost->close();
    std::lock_guard lock(mutex_);
    if (arduino_serial_connection_ == lost) arduino_serial_connection_.reset();
}

std::optional<std::string> BoardRecord::name() const {
    std::lock_guard lock(mutex_);
    return arduino_serial_portname_;
}

void BoardRecord::set_name(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    arduino_serial_portname_ = std::move(name);
}

std::optional<UsbIdentity> BoardRecord::identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

void BoardRecord::set_identity(std::optional<UsbIdentity> identity) {
    std::lock_guard lock(mutex_);
    identity_ = std::move(identity);
}

KnownFirmware BoardRecord::firmware() const {
    std::lock_guard lock(mutex_);
    return flashed_firmware_version_;
}

void BoardRecord::set_firmware(KnownFirmware known) {
    std::lock_guard lock(mutex_);
    flashed_firmware_version_ = std::move(known);
}

BoardState BoardRecord::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

BoardState BoardRecord::apply(BoardEvent event) {
    std::lock_guard lock(mutex_);
    state_ = next_state(state_, event);
    return state_;
}

void BoardRecord::frontend_replaced() {
    std::lock_guard lock(mutex_);
    if (state_ != BoardState::just_flashed) flashed_firmware_version_ = std::monostate{};
    state_ = next_state(state_, BoardEvent::frontend_replaced);
}

void BoardRecord::forget_board(BoardEvent why) {
    std::lock_guard lock(mutex_);
    arduino_serial_portname_.reset();
    identity_.reset();
    flashed_firmware_version_ = std::monostate{};
    state_ = next_state(state_, why);
}

}  // namespace quorvane
