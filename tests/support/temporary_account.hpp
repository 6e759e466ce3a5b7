#pragma once

// A local account made for one test and deleted after it, whatever happens
// (needs root and useradd).

#include <sys/types.h>

#include <string>

namespace quorvane::testing {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

class TemporaryAccount {
  public:
    // Throws std::runtime_error when the account cannot be made.
    TemporaryAccount();
    ~TemporaryAccount();
    TemporaryAccount(const TemporaryAccount&) = delete;
    TemporaryAccount& operator=(const TemporaryAccount&) = delete;

    const Account& get() const { return account_; }

  private:
    void remove();
    Account account_;
};

}  // namespace quorvane::testing
