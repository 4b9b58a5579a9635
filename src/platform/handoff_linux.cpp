#include "platform/handoff_linux.h"
#include "platform/handoff_native.h"

#include <chrono>
#include <filesystem>

namespace kluva::platform::handoff::detail {

namespace {

// A file manager that does not answer within this time is treated as absent.
constexpr int SHOW_ITEMS_TIMEOUT_SECONDS = 10;

Result<int> xdg_open(LinuxTools const& tools, std::string const& target)
{
    auto outcome = TRY(process::run(tools.xdg_open, { target }, inherited()));
    return outcome.status;
}

// A file URI with every byte outside the unreserved set and "/" escaped, so
// the URI needs no quoting inside the D-Bus argument text either.
std::string file_uri(std::string const& path)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

// Asks the desktop's file manager to show and select the item
// (org.freedesktop.FileManager1.ShowItems); without one, opens the folder
// that holds it.
Result<int> reveal(LinuxTools const& tools, std::string const& path)
{
    process::Options options;
    options.input = process::Input::Null;
    options.out = process::Output::Null;
    options.err = process::Output::Null;
    options.deadline = std::chrono::seconds(SHOW_ITEMS_TIMEOUT_SECONDS + 5);
    auto shown = process::run(tools.gdbus,
        { "call", "--session", "--timeout", std::to_string(SHOW_ITEMS_TIMEOUT_SECONDS), "--dest",
            "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1", "--method",
            "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", "" },
        options);
    if (shown && shown->success())
        return 0;
    auto parent = std::filesystem::path(path).parent_path();
    return xdg_open(tools, parent.empty() ? std::string(".") : parent.string());
}

}

Result<int> native_open(std::vector<std::string> const& args) { return linux_open(args, LinuxTools {}); }

Result<int> linux_open(std::vector<std::string> const& args, LinuxTools const& tools)
{
    // xdg-open would read a target with a leading "-" as one of its options.
    if (args.empty() || args.back().starts_with('-'))
        return fail("Unsupported hand-off request");
    if (args.size() == 2 && args[0] == "-R")
        return reveal(tools, args[1]);
    // GarageBand does not exist here: the file goes to its default application.
    if (args.size() == 3 && args[0] == "-a")
        return xdg_open(tools, args[2]);
    if (args.size() == 1)
        return xdg_open(tools, args[0]);
    return fail("Unsupported hand-off request");
}

}
