/*
 * Checks the connector's extension test, its classification by content and its folder walk against
 * real files in temporary folders. Classification cases pair a path with the kind or the exact
 * error text expected. The walk cases compare whole result lists, so both the choice of files and
 * their order are fixed. relative first strips the temporary folder from the results, which keeps
 * the expected lists constant.
 */
#include "connector/connector.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kluva;
using namespace kluva::testing;
using connector::Kind;

namespace {

std::vector<std::string> relative(std::vector<fs::path> const& paths, fs::path const& root)
{
    std::vector<std::string> out;
    for (auto const& p : paths)
        out.push_back(p.lexically_relative(root).string());
    return out;
}

}

TEST(Connector, SupportedExtensions)
{
    for (char const* yes : { "wav", "wave", "aif", "aiff", "aifc", "flac", "mp3", "ogg", "m4a", "aac", "mid", "midi" }) {
        SCOPED_TRACE(yes);
        EXPECT_TRUE(connector::supported(yes));
    }
    // The extension is expected without its dot and in lower case: "WAV" and ".wav" are refused
    // here, although the walk below does return beat.WAV.
    for (char const* no : { "", "WAV", "zip", "wav.zip", "band", "mp4", "opus", ".wav", "wav " }) {
        SCOPED_TRACE(no);
        EXPECT_FALSE(connector::supported(no));
    }
}

TEST(Connector, ClassifyByContent)
{
    TempDir dir;
    struct Case {
        char const* name;
        std::string bytes;
        Kind kind;
    };
    // The first four bytes decide, whatever the name says, and four are enough. The explicit
    // length of 8 keeps the NUL bytes, at which a plain literal would be cut.
    std::vector<Case> cases {
        { "song.wav", std::string("MThd\0\0\0\6", 8), Kind::Midi },
        { "song.mid", "this is text, not MIDI", Kind::Audio },
        { "exact.mid", "MThd", Kind::Midi },
        { "four.bin", "RIFF", Kind::Audio },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        auto kind = connector::classify(dir / c.name);
        ASSERT_TRUE(kind.has_value()) << kind.error().text();
        EXPECT_EQ(*kind, c.kind);
    }

    fs::create_directory(dir / "Stems");
    fs::create_directory_symlink(dir / "Stems", dir / "link-to-stems");
    fs::create_symlink(dir / "song.wav", dir / "link.wav");
    EXPECT_EQ(connector::classify(dir / "Stems").value(), Kind::Folder);
    EXPECT_EQ(connector::classify(dir / "link-to-stems").value(), Kind::Folder);
    EXPECT_EQ(connector::classify(dir / "link.wav").value(), Kind::Midi);
}

TEST(Connector, ClassifyFailures)
{
    TempDir dir;
    write_file(dir / "three.wav", "abc");
    write_file(dir / "empty.wav", "");
    fs::create_symlink(dir / "gone.wav", dir / "dangling.wav");
    ::mkfifo((dir / "pipe.wav").c_str(), 0600);

    struct Case {
        fs::path path;
        std::string error;
    };
    // Three bytes are one short of the four needed. A plain open of the pipe would block waiting
    // for a writer, so its type has to be settled first. A byte that is not UTF-8 appears in the
    // message as U+FFFD.
    std::vector<Case> cases {
        { dir / "three.wav", "failed to fill whole buffer" },
        { dir / "empty.wav", "failed to fill whole buffer" },
        { dir / "missing.wav", "Expected a regular file: " + (dir / "missing.wav").string() },
        { dir / "dangling.wav", "Expected a regular file: " + (dir / "dangling.wav").string() },
        { dir / "pipe.wav", "Expected a regular file: " + (dir / "pipe.wav").string() },
        { fs::path("/dev/null"), "Expected a regular file: /dev/null" },
        { dir / "bad\xff.wav", "Expected a regular file: " + (dir / "bad\xef\xbf\xbd.wav").string() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto kind = connector::classify(c.path);
        ASSERT_FALSE(kind.has_value());
        EXPECT_EQ(kind.error().text(), c.error);
    }
}

TEST(Connector, FilesWalkRules)
{
    TempDir dir;
    auto root = dir / "export";
    for (char const* name : { "b.wav", "a.wav", "a/z.wav", "beat.WAV", "beat.wav.zip", "notes.txt", "noext", ".take.wav",
             ".wav", "Stems/kick.Flac", "Stems/deep/er/snare.aif", ".Trash/lost.wav", "Project.band/Media/x.wav",
             "Old.BAND/y.wav", "out/result.wav", "song.MIDI", "x.m4a" })
        write_file(root / name, "data");
    fs::create_directories(root / "empty");
    fs::create_symlink(root / "a.wav", root / "link.wav");
    fs::create_directory_symlink(root / "Stems", root / "linked-stems");
    fs::create_directory_symlink(root, root / "Stems" / "loop"); // a cycle, if links were followed
    ::mkfifo((root / "fifo.wav").c_str(), 0600);

    // A hidden file such as .take.wav counts, but hidden folders and .band folders in either case
    // are not entered, links and the pipe are passed over, and ".wav" is a bare name without
    // extension.
    auto found = connector::files(root, root / "out");
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(relative(*found, root),
        (std::vector<std::string> { ".take.wav", "Stems/deep/er/snare.aif", "Stems/kick.Flac", "a/z.wav", "a.wav", "b.wav",
            "beat.WAV", "song.MIDI", "x.m4a" }));
    for (auto const& p : *found)
        EXPECT_EQ(p.string().rfind(root.string(), 0), 0u) << p;

    // Without exclude the output folder is walked; the exclusion compares
    // components, so a spelling with extra separators still matches.
    auto all = connector::files(root);
    ASSERT_TRUE(all.has_value());
    // The one extra file is out/result.wav.
    EXPECT_EQ(all->size(), found->size() + 1);
    auto odd_spelling = connector::files(root, fs::path(root.string() + "//./out/"));
    ASSERT_TRUE(odd_spelling.has_value());
    EXPECT_EQ(odd_spelling->size(), found->size());

    // The walked folder itself may be reached through a link.
    fs::create_directory_symlink(root, dir / "via-link");
    auto through = connector::files(dir / "via-link", dir / "via-link" / "out");
    ASSERT_TRUE(through.has_value());
    EXPECT_EQ(relative(*through, dir / "via-link"), relative(*found, root));
}

TEST(Connector, FilesSortsByComponentBytes)
{
    TempDir dir;
    for (char const* name : { "b.wav", "a/z.wav", "a.wav", "a-b/c.wav", "\xc3\xa9.wav", "Z.wav" })
        write_file(dir / name, "x");
    auto found = connector::files(dir.path());
    ASSERT_TRUE(found.has_value());
    // As plain strings, a-b/c.wav would come first, then a.wav, then a/z.wav, since '-' < '.' <
    // '/'. By components "a" is a prefix of both "a-b" and "a.wav" and so leads. 'Z' sorts before
    // lower case, and the lead byte 0xC3 sorts after ASCII.
    EXPECT_EQ(relative(*found, dir.path()),
        (std::vector<std::string> { "Z.wav", "a/z.wav", "a-b/c.wav", "a.wav", "b.wav", "\xc3\xa9.wav" }));
}

TEST(Connector, FilesErrorsEndTheWalk)
{
    TempDir dir;
    auto missing = connector::files(dir / "nowhere");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    write_file(dir / "file.wav", "x");
    auto not_folder = connector::files(dir / "file.wav");
    ASSERT_FALSE(not_folder.has_value());
    EXPECT_EQ(not_folder.error().text(), "Not a directory (os error 20)");

    // Root reads any folder; the permission case only means something for others.
    if (::geteuid() != 0) {
        write_file(dir / "locked" / "in.wav", "x");
        ::chmod((dir / "locked").c_str(), 0);
        // The mode is restored right after the walk, before the assertions: a failed ASSERT
        // returns at once and would leave the folder locked. The error replaces the whole result,
        // with no partial list.
        auto denied = connector::files(dir.path());
        ::chmod((dir / "locked").c_str(), 0700);
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().text(), "Permission denied (os error 13)");
    }
}

TEST(Connector, DeepTreesDoNotRecurse)
{
    TempDir dir;
    fs::path deep = dir.path();
    for (int i = 0; i < 400; ++i)
        deep /= "d";
    // write_file makes the 400 nested folders itself; at "/d" each they add 800 characters to the
    // path.
    write_file(deep / "bottom.wav", "x");
    auto found = connector::files(dir.path());
    ASSERT_TRUE(found.has_value()) << found.error().text();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front(), deep / "bottom.wav");
}
