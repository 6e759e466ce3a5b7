// Windows keeps the owning process of every TCP socket in its tables
// (GetExtendedTcpTable with owner-PID rows); that process's token names its
// user.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "socket_addresses.hpp"
#include "socket_owner.hpp"
#include "text_windows.hpp"
#include "unique_handle_windows.hpp"

namespace quorvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The System process: it holds what the kernel's HTTP service (http.sys)
// listens on for every account that registered a URL with it, so it names
// no one account.
constexpr DWORD SYSTEM_PROCESS = 4;

// The table of one family and kind, as the system gives it; empty when it
// cannot.
std::vector<char> tcp_table(ULONG family, TCP_TABLE_CLASS kind, bool& ok) {
    std::vector<char> table(16 * 1024);
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto size = static_cast<DWORD>(table.size());
        const DWORD result = GetExtendedTcpTable(table.data(), &size, FALSE, family, kind, 0);
        if (result == NO_ERROR) {
            ok = true;
            return table;
        }
        if (result != ERROR_INSUFFICIENT_BUFFER) break;
        table.resize(size + 4096);
    }
    ok = false;
    return {};
}

unsigned short port_of(DWORD network_order) {
    return ntohs(static_cast<u_short>(network_order & 0xFFFF));
}

asio::ip::address v4_of(DWORD network_order) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &network_order, bytes.size());
    return asio::ip::address_v4(bytes);
}

asio::ip::address v6_of(const UCHAR (&raw)[16]) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), raw, bytes.size());
    return asio::ip::address_v6(bytes);
}

using socket_addresses::reachable_from_loopback;
using socket_addresses::unmapped;

bool owner_known(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_ESTAB:
        case MIB_TCP_STATE_FIN_WAIT1:
        case MIB_TCP_STATE_FIN_WAIT2:
        case MIB_TCP_STATE_CLOSE_WAIT:
        case MIB_TCP_STATE_CLOSING:
        case MIB_TCP_STATE_LAST_ACK:
            return true;
        default:
            return false;
    }
}

Account account_of_sid(PSID sid) {
    Account account;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        account.id = narrow(text);
        LocalFree(text);
    }
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        account.name = narrow(domain) + (domain_size > 0 ? "\\" : "") + narrow(name);
    }
    return account;
}

std::optional<Account> account_of_token(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    Account account = account_of_sid(user->User.Sid);
    if (account.id.empty()) return std::nullopt;
    return account;
}

// The user of a process; none when it cannot be opened (another user's
// process, unless we are an administrator) or has no token to read.
std::optional<Account> account_of_process(DWORD pid) {
    if (pid == 0 || pid == SYSTEM_PROCESS) return std::nullopt;
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    UniqueHandle token;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.out())) return std::nullopt;
    return account_of_token(token.get());
}

std::optional<DWORD> connection_pid_v4(const tcp::endpoint& source,
                                       const tcp::endpoint& destination) {
    bool ok = false;
    const auto data = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, ok);
    if (!ok) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(data.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (port_of(row.dwLocalPort) == source.port() &&
            port_of(row.dwRemotePort) == destination.port() &&
            v4_of(row.dwLocalAddr) == source.address() &&
            v4_of(row.dwRemoteAddr) == destination.address()) {
            if (!owner_known(row.dwState)) return std::nullopt;
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

std::optional<DWORD> connection_pid_v6(const tcp::endpoint& source,
                                       const tcp::endpoint& destination) {
    bool ok = false;
    const auto data = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_CONNECTIONS, ok);
    if (!ok) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(data.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (port_of(row.dwLocalPort) == source.port() &&
            port_of(row.dwRemotePort) == destination.port() &&
            v6_of(row.ucLocalAddr) == source.address() &&
            v6_of(row.ucRemoteAddr) == destination.address()) {
            if (!owner_known(row.dwState)) return std::nullopt;
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

tcp::endpoint mapped(const tcp::endpoint& endpoint) {
    if (!endpoint.address().is_v4()) return endpoint;
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()),
            endpoint.port()};
}

}  // namespace

Account current_account() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return {};
    return account_of_token(token.get()).value_or(Account{});
}

bool is_system_account(const Account& account) {
    return account.id == "S-1-5-18";  // LocalSystem
}

std::string describe_account(const Account& account) {
    return account.name.empty() ? "SID " + account.id : "user " + account.name;
}

class SocketOwners::System {};

SocketOwners::SocketOwners() = default;
SocketOwners::~SocketOwners() = default;
SocketOwners::SocketOwners(SocketOwners&&) noexcept = default;
SocketOwners& SocketOwners::operator=(SocketOwners&&) noexcept = default;

std::optional<Account> SocketOwners::connection_owner(const tcp::endpoint& source_in,
                                                      const tcp::endpoint& destination_in) {
    const tcp::endpoint source = unmapped(source_in);
    const tcp::endpoint destination = unmapped(destination_in);
    if (source.protocol() != destination.protocol()) return std::nullopt;
    std::optional<DWORD> pid;
    if (source.address().is_v4()) {
        pid = connection_pid_v4(source, destination);
        // A dual-stack socket's IPv4 connection, where it is filed as IPv6.
        if (!pid) pid = connection_pid_v6(mapped(source), mapped(destination));
    } else {
        pid = connection_pid_v6(source, destination);
    }
    if (!pid) return std::nullopt;
    return account_of_process(*pid);
}

SocketOwners::Listeners SocketOwners::listeners(unsigned short port) {
    Listeners found;
    bool ok4 = false, ok6 = false;
    const auto data4 = tcp_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER, ok4);
    const auto data6 = tcp_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, ok6);
    if (!ok4 || !ok6) return found;
    found.ok = true;
    const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(data4.data());
    for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
        const auto& row = table4->table[i];
        if (port_of(row.dwLocalPort) == port && reachable_from_loopback(v4_of(row.dwLocalAddr))) {
            found.owners.push_back(account_of_process(row.dwOwningPid));
        }
    }
    const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(data6.data());
    for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
        const auto& row = table6->table[i];
        if (port_of(row.dwLocalPort) == port && reachable_from_loopback(v6_of(row.ucLocalAddr))) {
            found.owners.push_back(account_of_process(row.dwOwningPid));
        }
    }
    return found;
}

}  // namespace quorvane
