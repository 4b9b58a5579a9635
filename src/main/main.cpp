#include "base/console.h"
#include "cli/cli.h"

#include <chrono>
#include <csignal>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    kluva::cli::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = kluva::cli::run(args);
    if (!outcome)
        kluva::console::line(STDERR_FILENO, "kluva: " + outcome.error().text());
    // What the command still had to say goes out first, unless the terminal
    // has stopped taking it: a stuck terminal must not keep the process alive.
    kluva::console::flush(std::chrono::seconds(2));
    if (outcome)
        return 0;
    return outcome.error().is_address_in_use() ? 69 : 1;
}
