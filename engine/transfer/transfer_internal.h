// Helpers shared by the transfer engine's source files.
#pragma once

#include <unistd.h>

#include <utility>

#include "engine/index/database.h"
#include "engine/transfer/transfer.h"

namespace pelmar::transfer {

// Runs `step`, turning a database error into the transfer engine's database error.
template <typename Step>
auto with_database(Step&& step) -> decltype(step()) {
    try {
        return std::forward<Step>(step)();
    } catch (const database::Error& error) {
        throw TransferError::database(error);
    }
}

// An owned file descriptor, closed when destroyed.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

  private:
    int m_fd;
};

}  // namespace pelmar::transfer
