// The Linux mapping of open-style requests, with fakes standing in for
// xdg-open and gdbus.
#include "platform/handoff_linux.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kluva;
using namespace kluva::testing;
using platform::handoff::detail::LinuxTools;
using platform::handoff::detail::linux_open;

namespace {

// Each fake appends one line: its name and its arguments separated by "|".
fs::path fake(fs::path const& dir, std::string const& name, int status)
{
    auto path = dir / name;
    // Both fakes append to the same calls file, so a test also sees the order in which the tools
    // ran. The exit status is fixed when the script is written, which is how a case makes one tool
    // fail.
    write_file(path,
        "#!/bin/sh\n{ printf '" + name + "'; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; } >> \"" + (dir / "calls").string()
            + "\"\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> calls(fs::path const& dir)
{
    std::vector<std::string> out;
    // No calls file means that no fake has run, which reads as an empty list.
    std::string text = fs::exists(dir / "calls") ? slurp(dir / "calls") : "";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The line the gdbus fake logs for a reveal. The items argument is an array literal holding one
// quoted URI, and the closing bar stands for a last argument that is empty.
std::string show_items(std::string const& uri)
{
    return "gdbus|call|--session|--timeout|10|--dest|org.freedesktop.FileManager1|--object-path|/org/freedesktop/"
           "FileManager1|--method|org.freedesktop.FileManager1.ShowItems|['"
        + uri + "']|";
}

}

TEST(HandoffLinux, RequestsMapToXdgOpenAndTheFileManager)
{
    struct Case {
        char const* name;
        std::vector<std::string> args;
        int gdbus_status;
        int xdg_status;
        int result;
        std::vector<std::string> calls;
    };
    // Opening drops the application name and returns the status of xdg-open unchanged, such as 4.
    // A reveal percent-encodes the path but keeps its slashes: the apostrophe becomes %27, so it
    // cannot end the quoted URI, and é becomes its two bytes, %C3%A9. When gdbus exits with 1, the
    // parent folder is opened and the status of xdg-open counts, so 1 followed by 2 gives 2.
    std::vector<Case> cases {
        { "open with an application", { "-a", "GarageBand", "/m/take.wav" }, 0, 0, 0, { "xdg-open|/m/take.wav" } },
        { "application missing", { "-a", "GarageBand", "/m/take.wav" }, 0, 4, 4, { "xdg-open|/m/take.wav" } },
        { "folder or URL", { "http://127.0.0.1:8765" }, 0, 0, 0, { "xdg-open|http://127.0.0.1:8765" } },
        { "reveal through the file manager", { "-R", "/m/My take's #1 é.wav" }, 0, 0, 0,
            { show_items("file:///m/My%20take%27s%20%231%20%C3%A9.wav") } },
        { "reveal falls back to the parent folder", { "-R", "/m/sub/take.wav" }, 1, 0, 0,
            { show_items("file:///m/sub/take.wav"), "xdg-open|/m/sub" } },
        { "fallback failing too", { "-R", "/take.wav" }, 1, 2, 2, { show_items("file:///take.wav"), "xdg-open|/" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the calls of earlier cases out of the log.
        TempDir dir;
        LinuxTools tools { fake(dir.path(), "xdg-open", c.xdg_status), fake(dir.path(), "gdbus", c.gdbus_status) };
        auto status = linux_open(c.args, tools);
        ASSERT_TRUE(status.has_value()) << status.error().text();
        EXPECT_EQ(*status, c.result);
        EXPECT_EQ(calls(dir.path()), c.calls);
    }
}

TEST(HandoffLinux, MissingToolsAndOddRequests)
{
    TempDir dir;
    // No gdbus at all still reveals through the parent folder.
    LinuxTools no_gdbus { fake(dir.path(), "xdg-open", 0), dir / "no-gdbus" };
    // A gdbus that cannot start is treated like one that fails, and the result is the 0 from
    // xdg-open.
    EXPECT_EQ(linux_open({ "-R", "/m/take.wav" }, no_gdbus).value(), 0);
    EXPECT_EQ(calls(dir.path()), std::vector<std::string> { "xdg-open|/m" });

    LinuxTools nothing { dir / "no-xdg-open", dir / "no-gdbus" };
    // With no fallback left, the failure to start comes back as an error and not as an exit
    // status.
    auto missing = linux_open({ "/m/take.wav" }, nothing);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // Nothing that xdg-open could take for an option is passed on.
    for (auto const& odd : std::vector<std::vector<std::string>> { {}, { "-R" }, { "--help" }, { "-a", "GarageBand", "-x" },
             { "-R", "--version" }, { "a", "b" } }) {
        // The xdg-open in no_gdbus works, so a request that was let through would add a line to
        // the log.
        auto refused = linux_open(odd, no_gdbus);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), "Unsupported hand-off request");
    }
    // Still just the line from the first reveal.
    EXPECT_EQ(calls(dir.path()).size(), 1u);
}
