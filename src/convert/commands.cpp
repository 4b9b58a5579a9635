/*
 * Turns command-line arguments into calls of inspect() and run() and prints what they return, as
 * text or JSON. Converting goes through fixed stages: read all options, resolve the output folder,
 * install the signal handling, sweep old stages, expand folders into files, then convert the files
 * one by one. Errors in the arguments or in walking a folder end the command before any conversion
 * starts. An error in a single file is reported or recorded and the rest still run, but the
 * command fails at the end.
 */
#include "convert/commands.h"

#include "base/command.h"
#include "base/paths.h"
#include "base/progress.h"
#include "base/text.h"
#include "connector/connector.h"
#include "convert/convert.h"
#include "convert/internal.h"
#include "platform/signals.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::convert {

namespace {

// Gives the absolute path with links and ".." worked out; it fails when any part of the path does
// not exist. realpath allocates the buffer itself when passed null, so it is freed here once
// copied.
Result<fs::path> resolve(fs::path const& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return fail_errno();
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

// Follows links, and counts a path that cannot be examined as no directory.
bool is_directory(fs::path const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void print_error(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}

Result<void> inspect_command(std::vector<std::string> const& args)
{
    // "--" before the file lets a name that begins with "-" through.
    std::size_t const first = !args.empty() && args[0] == "--" ? 1 : 0;
    if (args.size() <= first)
        return fail("Expected input file");
    auto path = TRY(resolve(args[first]));
    bool json = false;
    std::optional<analysis::Method> method;
    // Each option is accepted once; a second "--json" falls through to the usage error, as does a
    // second file.
    for (std::size_t i = first + 1; i < args.size(); ++i) {
        if (args[i] == "--json" && !json) {
            json = true;
        } else if (args[i] == "--analysis" && !method) {
            // The index is tested before it is used, so "--analysis" as the last argument does not
            // read past the end.
            method = TRY(analysis::method(++i < args.size() ? args[i] : ""));
        } else {
            return fail("Usage: kluva inspect FILE [--json] [--analysis standard|precise]");
        }
    }
    auto inspection = TRY(inspect(path, Peak::Measure, scratch_dir(), method.value_or(analysis::DEFAULT_METHOD)));
    if (json)
        return cli::print(inspection.json() + "\n");
    return cli::print(utf8_lossy(path.native()) + "\n" + inspection.human + "\n" + inspection.analysis.human() + "\n");
}

Result<void> convert_command(std::vector<std::string> const& args)
{
    // The default is worked out first, so an unset HOME ends the command
    // even when "--out" would have replaced it.
    fs::path out = TRY(output_dir());
    Options options;
    bool json = false;
    std::vector<std::string> inputs;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        if (options_ended) {
            inputs.push_back(arg);
        } else if (arg == "--") {
            // What follows is a file even when its name begins with "-".
            options_ended = true;
        } else if (arg == "--out") {
            if (++i == args.size())
                return fail("Missing directory");
            out = args[i];
        } else if (arg == "--rate") {
            if (++i == args.size())
                return fail("Missing rate");
            options.rate = TRY(cli::rate(args[i]));
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--normalize-peak") {
            options.normalize = true;
        } else if (arg == "--analysis") {
            options.analysis = TRY(analysis::method(++i < args.size() ? args[i] : ""));
        } else if (arg.starts_with('-')) {
            return fail("Unknown option " + arg);
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty())
        return fail("Expected input files or folders");

    // An output folder that does not exist yet cannot be inside an input.
    std::optional<fs::path> canonical_out;
    if (auto resolved = resolve(out))
        canonical_out = std::move(*resolved);
    // A signal ends a conversion at once, taking its stages with it.
    TRY(signals::install(signals::Stop::Immediate));
    // A dry run must leave the output folder as it found it, so it skips the sweep.
    if (!options.dry_run)
        sweep_stale_stages(out);

    std::vector<fs::path> files;
    for (auto const& input : inputs) {
        // A missing input also lands here; it fails later as one file of the batch instead of
        // ending the command.
        if (!is_directory(input)) {
            files.emplace_back(input);
            continue;
        }
        // The walk compares spellings, so its folder must be resolved like the output folder. With
        // input "stems" resolved to "/m/stems" and output "/m/stems/out", the child "/m/stems/out"
        // matches and is not entered, so earlier results are not converted again.
        auto folder = TRY(resolve(input));
        // The walk does not compare its own starting folder with the excluded one, so equality has
        // to be caught here.
        if (canonical_out && *canonical_out == folder)
            return fail("Use a separate output directory for stems");
        auto found = TRY(connector::files(folder, canonical_out));
        files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    if (files.empty())
        return fail("No supported exports in folder");

    std::vector<std::string> documents;
    std::size_t failed = 0;
    bool const batch = files.size() > 1;
    Progress progress(files.size(), json || !batch ? Progress::Show::Never : Progress::Show::Auto);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto const& file = files[i];
        std::string const shown = utf8_lossy(file.native());
        std::string const name = utf8_lossy(file_name(file.native()).value_or(""));
        progress.item(i, name);
        // The lambda gives TRY its own function to return from: a path that fails to resolve
        // becomes this file's error, not the command's. The name comes from the path as given, so
        // a link's result is named after the link, not its target.
        auto converted = [&]() -> Result<Converted> { return run(TRY(resolve(file)), name, out, options); }();
        if (converted) {
            if (json)
                documents.push_back(std::move(converted->json));
            else
                TRY(progress.write_out(utf8_lossy(converted->path.native()) + "\n" + converted->analysis.human() + "\n"));
            continue;
        }
        ++failed;
        if (!json)
            progress.write_err(shown + ": " + converted.error().text() + "\n");
        documents.push_back("{\"source\":" + quote(shown) + ",\"error\":" + quote(converted.error().text()) + "}");
    }
    progress.finish();
    if (batch && !json)
        print_error(batch_summary(files.size() - failed, failed) + "\n");

    // The array is printed in one go after the last file, in input order and with failed files
    // included. Two documents A and B come out as "[A,\nB]\n".
    if (json) {
        std::string text = "[";
        for (std::size_t i = 0; i < documents.size(); ++i) {
            if (i)
                text += ",\n";
            text += documents[i];
        }
        TRY(cli::print(text + "]\n"));
    }
    // Checked only after the output is printed, so the caller gets the successful results as well
    // as the failure.
    if (failed)
        return fail("One or more conversions failed");
    return {};
}

}
