// Helpers shared by the transfer engine's source files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Appends one row to a job's error history; a failure of the whole job names no chunk.
void record_transfer_error(database::Connection& connection, const std::string& job_id,
                           std::optional<std::int64_t> chunk_index, std::string_view error_code,
                           std::string_view message, bool retryable);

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
