/*
 * Turns errno codes into errors that keep the number beside the text; the is_ tests compare that
 * number, so a fixed message, which has none, matches none.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace kluva {

Error Error::from_errno(int code)
{
    return Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")", code);
}

Error Error::from_errno() { return from_errno(errno); }

std::unexpected<Error> fail_errno() { return std::unexpected(Error::from_errno(errno)); }

bool Error::is_address_in_use() const { return os_error_ == EADDRINUSE; }
bool Error::is_already_exists() const { return os_error_ == EEXIST; }
bool Error::is_not_found() const { return os_error_ == ENOENT; }

}
