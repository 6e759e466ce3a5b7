#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <initializer_list>

#include "port_names.hpp"
#include "serial_port.hpp"
#include "text_windows.hpp"

namespace quorvane {

namespace {

constexpr std::size_t MAX_CHUNK = 64 * 1024;

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::string os_error(DWORD code) {
    return "[WinError " + std::to_string(code) + "] " + system_message(code);
}

std::string open_error(const std::string& device, DWORD err) {
    std::string text = "could not open port " + device + ": " + os_error(err);
    // Windows grants a port to one handle at a time; a denial nearly always
    // means that another program holds it.
    if (err == ERROR_ACCESS_DENIED)
        text += " (is another program, such as a serial monitor, using it?)";
    return text;
}

// Only COM1 to COM9 are found without the device namespace prefix.
std::wstring device_path(const std::string& device) {
    if (device.rfind("\\\\", 0) == 0) return widen(device);
    return L"\\\\.\\" + widen(device);
}

void configure(HANDLE port, int baud) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) throw SerialError(os_error(GetLastError()));
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // A line error would otherwise stall every read until cleared.
    dcb.fAbortOnError = FALSE;
    // Raise DTR and RTS as serial libraries do on open.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(port, &dcb)) throw SerialError(os_error(GetLastError()));

    // A read returns as soon as any byte is there and waits for the first one
    // (almost) forever; the time-outs the agent wants are applied by the
    // waits below, which can also be woken by close().
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
    if (!SetCommTimeouts(port, &timeouts)) throw SerialError(os_error(GetLastError()));
    if (!SetCommMask(port, EV_RXCHAR)) throw SerialError(os_error(GetLastError()));
}

DWORD queued_bytes(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    // Fails once the device is gone, which is how a pulled cable shows here.
    if (!ClearCommError(port, &errors, &status)) throw SerialError(os_error(GetLastError()));
    return status.cbInQue;
}

// One overlapped operation. The system writes into the OVERLAPPED and the
// caller's buffer until the operation ends, so one that is given up (or
// left by an exception) is cancelled and waited for before either is gone.
class Operation {
  public:
    enum class Kind { transfer, comm_event };

    explicit Operation(HANDLE port, Kind kind = Kind::transfer) : port_(port), kind_(kind) {
        ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!ov_.hEvent) throw SerialError(os_error(GetLastError()));
    }
    ~Operation() {
        if (pending_) abandon();
        CloseHandle(ov_.hEvent);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    OVERLAPPED* overlapped() { return &ov_; }
    DWORD transferred() const { return transferred_; }

    // Takes the result of the call that started the operation; true when it
    // completed at once.
    bool started(BOOL ok) {
        if (!ok) {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) throw SerialError(os_error(err));
            pending_ = true;
            return false;
        }
        collect();
        return true;
    }

    // 0 when the operation completed, i + 1 when others[i] was signalled
    // first, -1 after `timeout_ms`; an operation cut short keeps whatever it
    // transferred before it was cancelled.
    int wait(std::initializer_list<HANDLE> others, DWORD timeout_ms) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {ov_.hEvent};
        DWORD count = 1;
        for (HANDLE h : others) handles[count++] = h;
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeout_ms);
        if (result == WAIT_OBJECT_0) {
            collect();
            return 0;
        }
        const DWORD err = GetLastError();
        abandon();
        if (result == WAIT_TIMEOUT) return -1;
        if (result == WAIT_FAILED) throw SerialError(os_error(err));
        return static_cast<int>(result - WAIT_OBJECT_0);
    }

  private:
    void collect() {
        pending_ = false;
        if (!GetOverlappedResult(port_, &ov_, &transferred_, FALSE)) {
            throw SerialError(os_error(GetLastError()));
        }
    }
    void abandon() {
        pending_ = false;
        // Setting the event mask is the documented way to end a pending
        // WaitCommEvent; Wine ends one no other way (it ignores CancelIoEx).
        if (kind_ == Kind::comm_event) SetCommMask(port_, EV_RXCHAR);
        CancelIoEx(port_, &ov_);
        GetOverlappedResult(port_, &ov_, &transferred_, TRUE);
    }

    HANDLE port_;
    Kind kind_;
    OVERLAPPED ov_{};
    DWORD transferred_ = 0;
    bool pending_ = false;
};

// What a wait includes for the interrupt signal: its event, or one that is
// never set when the port has none.
HANDLE interrupt_event(const StopSignal* interrupt) {
    static const HANDLE never_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return interrupt ? as_handle(interrupt->native_handle()) : never_set;
}

DWORD wait_ms_for(std::optional<SerialPort::Duration> wait) {
    if (!wait) return INFINITE;
    return static_cast<DWORD>(
        std::clamp<SerialPort::Duration::rep>(wait->count(), 0, INFINITE - 1));
}

}  // namespace

std::intptr_t SerialPort::open_device(const std::string& device, int baud) {
    const HANDLE port = CreateFileW(device_path(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) throw SerialError(open_error(device, GetLastError()));
    try {
        configure(port, baud);
    } catch (const SerialError& e) {
        CloseHandle(port);
        throw SerialError("could not configure port " + device + ": " + e.what());
    }
    return reinterpret_cast<std::intptr_t>(port);
}

void SerialPort::close_device(std::intptr_t port) {
    CloseHandle(as_handle(port));
}

std::intptr_t SerialPort::make_wake() {
    // Manual reset: once closed, every later wait sees it too.
    const HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wake) throw SerialError(os_error(GetLastError()));
    return reinterpret_cast<std::intptr_t>(wake);
}

void SerialPort::signal_wake() {
    SetEvent(as_handle(wake_));
}

// A COM port keeps its number while a handle on it is open and after, so
// the handle is closed with its last user.
void SerialPort::let_go_of_device() {}

SerialPort::~SerialPort() {
    close_device(port_);
    CloseHandle(as_handle(wake_));
}

std::size_t SerialPort::in_waiting() {
    check_open();
    return queued_bytes(as_handle(port_));
}

bool SerialPort::await_bytes(const StopSignal& stop) {
    const HANDLE port = as_handle(port_);
    if (queued_bytes(port) > 0) return true;
    DWORD events = 0;
    Operation op(port, Operation::Kind::comm_event);
    bool completed = op.started(WaitCommEvent(port, &events, op.overlapped()));
    if (!completed) {
        // Bytes that came in before the wait began raise no event of their own.
        if (queued_bytes(port) > 0) return true;
        completed = op.wait({as_handle(wake_), as_handle(stop.native_handle())}, INFINITE) == 0;
    }
    // Only giving the wait up changes the event mask, the one documented way
    // to end it without an event; taking it as a lost device avoids a spin.
    if (completed && events == 0) throw SerialError("device disconnected: " + name_);
    return false;  // looked at again by the caller
}

std::string SerialPort::read_available() {
    check_open();
    const HANDLE port = as_handle(port_);
    const DWORD queued = queued_bytes(port);
    if (queued == 0) return {};
    std::string buffer(std::min<std::size_t>(queued, MAX_CHUNK), '\0');
    Operation op(port);
    if (!op.started(ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                             op.overlapped()))) {
        op.wait({as_handle(wake_)}, INFINITE);
    }
    buffer.resize(op.transferred());
    return buffer;
}

std::size_t SerialPort::read_some(char* buffer, std::size_t size, std::optional<Duration> wait) {
    const HANDLE port = as_handle(port_);
    Operation op(port);
    if (!op.started(ReadFile(port, buffer, static_cast<DWORD>(std::min(size, MAX_CHUNK)), nullptr,
                             op.overlapped()))) {
        op.wait({as_handle(wake_), interrupt_event(interrupt_)}, wait_ms_for(wait));
    }
    return op.transferred();
}

std::optional<std::size_t> SerialPort::write_some(std::string_view data, Duration wait) {
    const HANDLE port = as_handle(port_);
    Operation op(port);
    const auto size = static_cast<DWORD>(std::min(data.size(), MAX_CHUNK));
    if (!op.started(WriteFile(port, data.data(), size, nullptr, op.overlapped())) &&
        op.wait({as_handle(wake_), interrupt_event(interrupt_)}, wait_ms_for(wait)) < 0 &&
        op.transferred() == 0) {
        return std::nullopt;
    }
    return op.transferred();
}

}  // namespace quorvane
