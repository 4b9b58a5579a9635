#include "base/paths.h"
#include "cli/cli.h"

#include <csignal>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    kluva::cli::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = kluva::cli::run(args);
    if (outcome)
        return 0;
    std::string line = "kluva: " + outcome.error().text() + "\n";
    (void)kluva::write_all(STDERR_FILENO, line);
    return outcome.error().is_address_in_use() ? 69 : 1;
}
