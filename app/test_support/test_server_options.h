// The stand-in account server as the application's tests start it.
#pragma once

#include <QString>

#include "account_server.h"

namespace pelmar::testing {

// Password hashes as cheap as the hash allows (their cost is never what these tests examine) and no
// log lines; a test sets whatever else it needs on the result.
inline devserver::DevServerOptions testServerOptions() {
    devserver::DevServerOptions options;
    options.passwordCost = {1, 1024, 1};
    options.log = [](const QString&) {};
    return options;
}

}  // namespace pelmar::testing
