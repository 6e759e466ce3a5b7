/*
 * Makes a system account with useradd, looks up its ids and deletes it with userdel when the
 * object goes away.
 */
#include "temporary_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

#include "processes.hpp"
#include "wait.hpp"

namespace quorvane::testing {

TemporaryAccount::TemporaryAccount() {
    static int made = 0;
    // The x keeps pid and counter apart: 12 and 3 give qvpeer12x3, 1 and 23 give qvpeer1x23.
    account_.name = "qvpeer" + std::to_string(::getpid()) + "x" + std::to_string(++made);
    // Another program may hold the account files' lock for a moment.
    const bool added = eventually([&] {
        return run_program({"/usr/sbin/useradd", "--no-create-home", "--no-user-group", "--shell",
                            "/usr/sbin/nologin", account_.name})
                   .status == 0;
    });
    if (!added) throw std::runtime_error("useradd " + account_.name + " failed");
    const passwd* entry = ::getpwnam(account_.name.c_str());
    if (!entry) {
        // The destructor does not run when the constructor throws, so the account is deleted here.
        remove();
        throw std::runtime_error("no passwd entry for " + account_.name);
    }
    account_.uid = entry->pw_uid;
    account_.gid = entry->pw_gid;
}

TemporaryAccount::~TemporaryAccount() {
    remove();
}

void TemporaryAccount::remove() {
    // Retries for up to 15 s, the default; a deletion that still fails goes unreported.
    eventually([&] { return run_program({"/usr/sbin/userdel", account_.name}).status == 0; });
}

}  // namespace quorvane::testing
