// The place is an flock on a file in the user's runtime directory, held for
// the launcher's life (the system lets it go however the launcher ends);
// beside it a Unix socket on which the holder hears "show" requests. The
// directory is the user's alone (XDG_RUNTIME_DIR, or a private one in /tmp),
// so no other account can reach either.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "logging.hpp"
#include "single_instance.hpp"
#include "unique_fd.hpp"

namespace quorvane_gui {

using quorvane::log_debug;
using quorvane::log_warning;
using quorvane::UniqueFd;

namespace {

constexpr auto ANSWER_WAIT = std::chrono::seconds(5);
// How long a later launcher waits for the first to open its socket, which
// it does right after taking the lock.
constexpr auto CONNECT_WAIT = std::chrono::seconds(10);
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(100);
constexpr const char SHOW_ANSWER[] = "shown\n";

bool private_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0) return false;
        if (::lstat(dir.c_str(), &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// The runtime directory's own "quorvane", or /tmp/quorvane-UID; empty
// when neither is the user's alone.
std::string instance_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string dir = std::string(runtime) + "/quorvane";
        if (private_dir(dir)) return dir;
    }
    const std::string dir = "/tmp/quorvane-" + std::to_string(::getuid());
    return private_dir(dir) ? dir : std::string();
}

bool socket_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

struct SingleInstance::State {
    std::string dir;
    UniqueFd lock;
    UniqueFd listener;
    bool first = true;
    std::function<void()> on_show;

    enum class Lock { taken, held, failed };

    Lock take_lock() {
        lock.reset(::open((dir + "/launcher.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) return Lock::failed;
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        const bool held = errno == EWOULDBLOCK;
        lock.reset();
        return held ? Lock::held : Lock::failed;
    }

    void listen() {
        const std::string path = dir + "/launcher.socket";
        sockaddr_un address{};
        if (!socket_address(path, address)) {
            log_warning("The launcher's socket path is too long: " + path);
            return;
        }
        // Left by a launcher that ended: the lock says nobody listens on it.
        ::unlink(path.c_str());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 8) != 0) {
            log_warning("Cannot listen on " + path + ": " + std::strerror(errno));
            return;
        }
        listener = std::move(fd);
    }

    // A request is a connection: nothing is read from it, so a client that
    // says nothing cannot hold up the window.
    static void on_request(ClientData data, int) {
        auto* self = static_cast<State*>(data);
        for (;;) {
            UniqueFd client(
                ::accept4(self->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) return;
            log_debug("Another launcher asked for the window");
            if (self->on_show) self->on_show();
            (void)::send(client.get(), SHOW_ANSWER, sizeof SHOW_ANSWER - 1, MSG_NOSIGNAL);
        }
    }

    // True on the answer of a first launcher; false when none listens.
    bool ask() const {
        sockaddr_un address{};
        if (!socket_address(dir + "/launcher.socket", address)) return false;
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd ||
            ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        pollfd wait{fd.get(), POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(ANSWER_WAIT).count());
        char answer[sizeof SHOW_ANSWER] = {};
        return ::poll(&wait, 1, ms) == 1 && ::recv(fd.get(), answer, sizeof answer, 0) > 0;
    }
};

SingleInstance::SingleInstance() : state_(std::make_unique<State>()) {
    state_->dir = instance_dir();
    if (state_->dir.empty()) {
        log_warning("No private runtime directory: more than one launcher may run");
        return;
    }
    switch (state_->take_lock()) {
        case State::Lock::taken:
            state_->listen();
            return;
        case State::Lock::held:
            state_->first = false;
            return;
        case State::Lock::failed:
            log_warning("Cannot lock " + state_->dir + "/launcher.lock: " + std::strerror(errno));
            return;
    }
}

SingleInstance::~SingleInstance() {
    if (state_->listener) Tcl_DeleteFileHandler(state_->listener.get());
}

bool SingleInstance::first() const {
    return state_->first;
}

bool SingleInstance::ask_first_to_show() {
    const auto until = std::chrono::steady_clock::now() + CONNECT_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        if (state_->ask()) return true;
        // The first may have ended: its place is then ours.
        if (state_->take_lock() == State::Lock::taken) {
            state_->first = true;
            state_->listen();
            return false;
        }
        std::this_thread::sleep_for(CONNECT_RETRY);
    }
    return false;
}

void SingleInstance::serve(std::function<void()> on_show) {
    state_->on_show = std::move(on_show);
    if (state_->listener) {
        Tcl_CreateFileHandler(state_->listener.get(), TCL_READABLE, State::on_request,
                              state_.get());
    }
}

}  // namespace quorvane_gui
