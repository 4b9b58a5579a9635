/*
 * Turns the arguments of the watch command into a `Config`, then runs the watcher until it is
 * stopped or, with "--once", until a cycle leaves nothing waiting. Signal handling is installed
 * before the watcher is built, and the two sweeps of leftover stages wait until `Watch::create`
 * has taken the watcher lock.
 */
#include "watch/watch.h"

#include "base/paths.h"
#include "convert/convert.h"
#include "platform/signals.h"

namespace kluva::watch {

Result<void> watch_command(cli::Args const& args)
{
    Config config = TRY(Config::defaults(TRY(output_dir())));
    Until until = Until::Stopped;
    size_t i = 0;
    if (!args.empty() && !args[0].starts_with('-')) {
        config.inbox = args[0];
        i = 1;
    } else if (args.size() >= 2 && args[0] == "--") {
        // "--" lets an inbox whose name begins with "-" through.
        config.inbox = args[1];
        i = 2;
    }
    for (; i < args.size(); ++i) {
        std::string const& arg = args[i];
        if (arg == "--out") {
            if (++i == args.size())
                return fail("Missing output folder");
            config.output = args[i];
        } else if (arg == "--rate") {
            if (++i == args.size())
                return fail("Missing rate");
            config.rate = TRY(cli::rate(args[i]));
        } else if (arg == "--normalize-peak") {
            config.normalize_peak = true;
        } else if (arg == "--analysis") {
            // A missing method name is passed on as an empty text, so `analysis::method` decides
            // the outcome instead of a message here.
            config.analysis = TRY(analysis::method(++i < args.size() ? args[i] : ""));
        } else if (arg == "--reveal") {
            config.reveal = true;
        } else if (arg == "--open-garageband") {
            config.open_garageband = true;
        } else if (arg == "--once") {
            until = Until::Idle;
        } else {
            return fail("Unexpected watch argument " + arg);
        }
    }

    TRY(signals::install(signals::Stop::Graceful));
    auto status = std::make_shared<Status>();
    fs::path state = TRY(state_dir());
    // Copied because `config` is moved into the watcher on the next line, while the sweep still
    // needs the folder.
    fs::path const output = config.output;
    Watch watch = TRY(Watch::create(std::move(config), state));
    convert::sweep_stale_stages(output);
    sweep_stages(state);
    TRY(Watch::run(std::move(watch), until, status, std::make_shared<std::atomic<bool>>(false)));
    // Processing a later item does not clear `last_error`, so one failure makes the whole run
    // fail.
    std::lock_guard guard(status->mutex);
    if (!status->last_error.empty())
        return fail("One or more watched items failed");
    return {};
}

}
