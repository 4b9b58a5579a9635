// The `convert` and `inspect` commands end to end: the real kluva-cli binary,
// the real ffmpeg, fixtures made in private temporary folders.
#include "convert_fixtures.h"

#include "audio/audio.h"
#include "base/number.h"
#include "base/text.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kluva::testing {
namespace {

using Strings = std::vector<std::string>;

// Each test gets its own temporary folder, with HOME inside it, so that whatever the command keeps
// under HOME stays private to the test. The output folder is not created here: some tests check
// that a refused command does not make it.
class ConvertCli : public ::testing::Test {
protected:
    ConvertCli() { fs::create_directories(home()); }

    fs::path home() const { return tmp / "home"; }
    fs::path out() const { return tmp / "out"; }
    Env env() const { return { { "HOME", home().string() } }; }
    CliRun cli(Strings args) const { return run_cli(args, env()); }

    // Converts one file into out() and returns its one JSON document.
    std::string convert_json(fs::path const& input, Strings extra = {})
    {
        Strings args { "convert", input.string(), "--out", out().string(), "--json" };
        args.insert(args.end(), extra.begin(), extra.end());
        auto run = cli(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.starts_with("[{") && run.out.ends_with("}]\n")) << run.out;
        // Shorter output would make size() - 3 wrap round to a huge length, and substr(1) throws
        // on an empty string. The EXPECT above has already recorded the failure, so an empty
        // document is enough here.
        if (run.out.size() < 3)
            return {};
        // Drops the "[" in front and the "]\n" behind, three bytes in total: "[{}]\n" has five
        // bytes and yields the two of "{}".
        return run.out.substr(1, run.out.size() - 3);
    }

    TempDir tmp;
};

std::string const MIDDLE_DOT = "\u00b7";

// A cycle of exact float samples repeated for a tenth of a second, long
// enough for every decode and the analysis.
std::vector<float> repeated(std::vector<float> const& cycle, std::size_t frames = 4410)
{
    std::vector<float> samples;
    // Sized for two channels: 4410 frames need 8820 samples, which is 2205 turns of a four-sample
    // cycle. Whole cycles are appended, so the result may run past the target, and the cycle must
    // not be empty or the loop would not end. Read as mono, the same samples last twice as long.
    while (samples.size() < frames * 2)
        samples.insert(samples.end(), cycle.begin(), cycle.end());
    return samples;
}

TEST_F(ConvertCli, EveryExportFormatBecomesA24BitWavWithItsSidecar)
{
    struct Case {
        std::string file;
        Strings extra;
    };
    std::vector<Case> const cases {
        { "wave.wav", { "-c:a", "pcm_s16le" } },
        { "aiff.aiff", {} },
        { "flac.flac", {} },
        { "mp3.mp3", {} },
        { "ogg.ogg", { "-c:a", "libvorbis" } },
        { "m4a.m4a", { "-c:a", "aac" } },
    };
    // The six inputs go through a single run, so this also covers the array form of --json and the
    // order of its elements.
    Strings args { "convert" };
    for (auto const& c : cases)
        args.push_back(export_file(tmp / c.file, 1.5, 44100, c.extra).string());
    args.insert(args.end(), { "--out", out().string(), "--json" });

    auto run = cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.out.starts_with("[") && run.out.ends_with("]\n"));
    // Elements are separated by a comma and a line feed, in input order.
    std::string body = run.out.substr(1, run.out.size() - 3);
    Strings documents;
    for (std::size_t start = 0;;) {
        std::size_t next = body.find("},\n{", start);
        // The match starts at the closing brace, which belongs to this document, hence the + 1. In
        // "{a},\n{b}" the match is at 2: the first document is the three bytes from 0, and the
        // next search starts at 2 + 3 = 5, the second opening brace. The last document runs to the
        // end of the body.
        documents.push_back(body.substr(start, next == std::string::npos ? std::string::npos : next + 1 - start));
        if (next == std::string::npos)
            break;
        start = next + 3;
    }
    ASSERT_EQ(documents.size(), cases.size()) << run.out;

    Strings expected_names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        std::string const& doc = documents[i];
        std::string stem = fs::path(cases[i].file).stem().string();
        fs::path result = out() / (stem + ".wav");
        expected_names.push_back(result.filename().string());
        expected_names.push_back(result.filename().string() + ".kluva.json");

        EXPECT_TRUE(doc.starts_with("{\"schema_version\":1,\"source\":\"" + cases[i].file + "\",\"path\":\"" + result.string() + "\",\"backend\":\"ffmpeg\",\"input\":{\"format\":"));
        // The sidecar is byte for byte the array element, without a line feed at its end.
        EXPECT_EQ(slurp(result.string() + ".kluva.json"), doc);
        // member gives an empty string for a key that is absent, and warnings is left out of the
        // document when there are none.
        EXPECT_EQ(member(doc, "warnings"), "");

        std::string input = member(doc, "input");
        EXPECT_EQ(member(input, "sample_rate"), "44100");
        EXPECT_EQ(member(input, "channels"), "2");
        EXPECT_NE(member(input, "peak"), "null");
        std::string output = member(doc, "output");
        auto wave = pcm::Wave::read(result, pcm::Encoding::Int24);
        ASSERT_TRUE(wave.has_value()) << wave.error().text();
        EXPECT_EQ(wave->sample_rate(), 44100u);
        EXPECT_EQ(wave->channels(), 2);
        // A stereo 24-bit frame takes 2 x 3 = 6 bytes. The duration is worked out from the file
        // written and not from the 1.5 s asked for, because lossy codecs may pad or trim the
        // sound.
        double frames = static_cast<double>((wave->data_end() - wave->data_start()) / 6);
        // 8388608 is 2 to the 23rd, full scale for signed 24-bit samples, so the peak is given as
        // a fraction of full scale. Both numbers go through shortest, as the comparison is of
        // text.
        EXPECT_EQ(output, "{\"format\":\"WAV " + MIDDLE_DOT + " PCM 24-bit\",\"sample_rate\":44100,\"channels\":2,\"duration_seconds\":" + shortest(frames / 44100) + ",\"peak\":" + shortest(peak24(result) / 8388608.0) + "}");
        EXPECT_EQ(member(doc, "gain"), "1"); // the fixtures peak below -1 dBFS
        EXPECT_TRUE(member(doc, "analysis").starts_with("{\"bpm\":"));
    }
    // The listing comes back in byte order, so the expected names are sorted the same way.
    // Comparing the whole folder also catches leftovers that a check for single files would miss.
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(entries(out()), expected_names); // and no staging folder left
}

TEST_F(ConvertCli, ResamplingMeasuresTheInputPeakAtItsOwnRate)
{
    // The rate of 48000 differs from the first output rate tried, so a peak measured after
    // resampling could show up as a different number.
    fs::path input = export_file(tmp / "Hi Rate.wav", 1.0, 48000, { "-c:a", "pcm_s16le" });
    // The source's own peak, from a float decode at 48000 Hz made here.
    ffmpeg({ "-i", input.string(), "-c:a", "pcm_f32le", (tmp / "reference.wav").string() });
    auto reference = pcm::Wave::read(tmp / "reference.wav", pcm::Encoding::Float32);
    ASSERT_TRUE(reference.has_value());
    double source_peak = reference->float_peak().value();

    // The first pass has to resample and the second keeps the source rate. The reported input peak
    // must be the same in both.
    for (std::string rate : { "44100", "48000" }) {
        SCOPED_TRACE(rate);
        std::string doc = convert_json(input, { "--rate", rate });
        std::string in = member(doc, "input");
        EXPECT_EQ(member(in, "sample_rate"), "48000");
        EXPECT_EQ(member(in, "peak"), shortest(source_peak));
        EXPECT_EQ(member(member(doc, "output"), "sample_rate"), rate);
        // The member is still quoted JSON text: dropping the first and last characters leaves the
        // path, which works because nothing in this path needs escaping.
        auto wave = pcm::Wave::read(fs::path(member(doc, "path").substr(1, member(doc, "path").size() - 2)), pcm::Encoding::Int24);
        ASSERT_TRUE(wave.has_value());
        EXPECT_EQ(std::to_string(wave->sample_rate()), rate);
    }
    // The second conversion takes the next free name. '-' sorts before '.', so the "-2" pair is
    // listed first.
    EXPECT_EQ(entries(out()), (Strings { "Hi Rate-2.wav", "Hi Rate-2.wav.kluva.json", "Hi Rate.wav", "Hi Rate.wav.kluva.json" }));
}

TEST_F(ConvertCli, LevelsStayAtOrBelowMinusOneDecibel)
{
    // 0 dBFS, and -12 dBFS (0.25), as exact float samples.
    write_file(tmp / "full.wav", float_wav(repeated({ 0.5f, -1.0f, 0.25f, 0.0f }), 44100, 2));
    write_file(tmp / "quiet.wav", float_wav(repeated({ 0.125f, -0.25f, 0.0f, 0.25f, 0.1f, 0.0f }), 44100, 1));
    struct Case {
        fs::path input;
        bool normalize;
        std::int32_t peak;
        std::string gain;
    };
    // Minus one decibel is 10^(-1/20), about 0.89125; times 8388608 that is 7476354.7, cut down to
    // 7476354 so as not to pass the ceiling. Without normalising, quiet.wav keeps 0.25 x 8388608 =
    // 2097152 and a gain of 1; with it, the gain is 7476354 / 2097152, about 3.565. The peak of
    // full.wav is its negative sample, so the sign must not matter.
    std::vector<Case> const cases {
        { tmp / "full.wav", false, 7476354, shortest(7476354.0 / 8388608.0) },
        { tmp / "full.wav", true, 7476354, shortest(7476354.0 / 8388608.0) },
        { tmp / "quiet.wav", false, 2097152, "1" },
        { tmp / "quiet.wav", true, 7476354, shortest(7476354.0 / (0.25 * 8388608.0)) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input.filename().string() + (c.normalize ? " normalised" : ""));
        // Both files are converted twice, and the later results get new names, so the path is read
        // from the document and not built here.
        std::string doc = convert_json(c.input, c.normalize ? Strings { "--normalize-peak" } : Strings {});
        std::string path = member(doc, "path");
        ASSERT_GE(path.size(), 2u);
        EXPECT_EQ(peak24(path.substr(1, path.size() - 2)), c.peak);
        EXPECT_EQ(member(doc, "gain"), c.gain);
        EXPECT_EQ(member(member(doc, "output"), "peak"), shortest(c.peak / 8388608.0));
    }
}

TEST_F(ConvertCli, SurroundSourcesAreRefusedWithoutATrace)
{
    fs::path input = tmp / "surround.wav";
    ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", "6", "-c:a", "pcm_s16le", input.string() });
    auto run = cli({ "convert", input.string(), "--out", out().string() });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // A failed file writes its own path and reason, then the command ends with its closing line.
    // There is no line of counts, as the batch test expects with two inputs. inspect takes one
    // file and puts the reason straight after "kluva: ".
    EXPECT_EQ(run.err, input.string() + ": Only mono and stereo audio are supported\nkluva: One or more conversions failed\n");
    // Inspection and the dry run give the same reason.
    auto inspected = cli({ "inspect", input.string() });
    EXPECT_EQ(inspected.status, 1);
    EXPECT_EQ(inspected.err, "kluva: Only mono and stereo audio are supported\n");
    auto dry = cli({ "convert", input.string(), "--out", out().string(), "--dry-run" });
    EXPECT_EQ(dry.err, input.string() + ": Only mono and stereo audio are supported\nkluva: One or more conversions failed\n");
    // A refused source leaves no result, no sidecar and no stage.
    EXPECT_EQ(entries(out()), Strings {});
}

// Bytes that are no sound, whatever their name, are unreadable audio on
// both paths, for conversion and inspection alike, and leave nothing behind.
TEST_F(ConvertCli, NoiseAndTextAreUnreadableAudio)
{
    std::string noise(50000, '\0');
    // A fixed seed gives the same noise on each run. The unsigned arithmetic wraps at 32 bits, and
    // the byte comes from bits 16 to 23, since the low bits of such a generator repeat quickly.
    // From 7 the first state is 3429651764, and its byte is 108.
    std::uint32_t state = 7;
    for (char& byte : noise) {
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 16);
    }
    write_file(tmp / "random.mp3", noise);
    write_file(tmp / "notes.txt", "Verse, chorus, verse.\n");
    std::string const unreadable = "Audio probe failed. Choose a readable audio file or MIDI export.";
    for (bool tools : { false, true }) {
        Env chosen = env();
        // Naming the tools in the environment moves probing and decoding from the process to them.
        // The message has to be the same on both paths.
        if (tools) {
            chosen.emplace_back("KLUVA_FFPROBE", "/usr/bin/ffprobe");
            chosen.emplace_back("KLUVA_FFMPEG", "/usr/bin/ffmpeg");
        }
        for (char const* name : { "random.mp3", "notes.txt" }) {
            SCOPED_TRACE(std::string(name) + (tools ? " with the tools" : " in the process"));
            fs::path input = tmp / name;
            auto converted = run_cli({ "convert", input.string(), "--out", out().string() }, chosen);
            EXPECT_EQ(converted.status, 1);
            EXPECT_EQ(converted.err, input.string() + ": " + unreadable + "\nkluva: One or more conversions failed\n");
            auto inspected = run_cli({ "inspect", input.string() }, chosen);
            EXPECT_EQ(inspected.status, 1);
            EXPECT_EQ(inspected.err, "kluva: " + unreadable + "\n");
        }
    }
    EXPECT_EQ(entries(out()), Strings {});
}

TEST_F(ConvertCli, SoundsTooShortToAnalyseStillConvert)
{
    // A few frames resample to an empty analysis signal: no tempo and no
    // key, like silence, and everything else as usual.
    for (auto [frames, channels] : { std::pair { 4, 1 }, std::pair { 10, 2 }, std::pair { 40, 1 } }) {
        {
            std::string const name = "short-" + std::to_string(frames) + "-" + std::to_string(channels) + ".wav";
            SCOPED_TRACE(name);
            fs::path input = tmp / name;
            // atrim counts samples per channel, so end_sample is the number of frames, whatever
            // -ac makes of the channels afterwards.
            ffmpeg({ "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-af", "atrim=end_sample=" + std::to_string(frames),
                "-ac", std::to_string(channels), "-c:a", "pcm_s16le", input.string() });
            auto inspected = cli({ "inspect", input.string(), "--json" });
            EXPECT_EQ(inspected.status, 0) << inspected.err;
            EXPECT_NE(inspected.out.find("\"analysis\":{\"bpm\":null,\"bpm_confidence\":0.000,\"key\":null,"), std::string::npos) << inspected.out;
            std::string doc = convert_json(input);
            EXPECT_TRUE(member(doc, "analysis").starts_with("{\"bpm\":null,")) << doc;
            // The channel count of the source is kept: mono stays mono and is not widened to
            // stereo.
            EXPECT_TRUE(member(doc, "output").starts_with("{\"format\":\"WAV \u00b7 PCM 24-bit\",\"sample_rate\":44100,\"channels\":" + std::to_string(channels) + ",")) << doc;
        }
    }
}

TEST_F(ConvertCli, AFullDiskIsReportedAsSuch)
{
    // A small private file system (a mount namespace of this run only) that
    // the result, or the tools' decodes, fill up at once. Decoding in the
    // process writes nothing but the result, so its inspection has nothing
    // to write and succeeds.
    if (::access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "unshare is not installed";
    // Made before the small file system exists, and outside it, so that the fixture itself does
    // not use up the space.
    fs::path input = export_file(tmp / "Full.mp3", 2.0);
    fs::path disk = tmp / "disk";
    fs::create_directories(disk);
    struct Case {
        std::string command;
        bool tools;
        bool fails;
    };
    for (auto const& c : { Case { "convert", false, true }, Case { "convert", true, true }, Case { "inspect", true, true }, Case { "inspect", false, false } }) {
        SCOPED_TRACE(c.command + (c.tools ? " with the tools" : " in the process"));
        // -r maps the user to root inside new namespaces, which is what lets the mount work
        // without privileges. sh takes the first argument after the script as $0, here the mount
        // point, and the rest as "$@", the command. The cd makes "--out o" land on the small disk,
        // and exec hands the command's own exit status back. Two seconds of 24-bit stereo at 44100
        // Hz need about 529200 bytes, well over 192k.
        std::vector<std::string> shell { "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=192k tmpfs \"$0\" && cd \"$0\" && exec \"$@\"",
            disk.string(), cli_path(), c.command, input.string() };
        if (c.command == "convert")
            shell.insert(shell.end(), { "--out", "o" });
        process::Options options;
        // TMPDIR points at the small disk, so the scratch files of an inspection with the tools
        // land there too. HOME stays outside it, so state kept there is not what fills up.
        options.env = { { "HOME", home().string() }, { "TMPDIR", disk.string() } };
        if (c.tools)
            options.env.emplace_back("KLUVA_FFMPEG", "/usr/bin/ffmpeg");
        auto run = process::run("/usr/bin/unshare", shell, options);
        ASSERT_TRUE(run.has_value());
        // A system that forbids user namespaces or mounts makes unshare or mount complain under
        // its own name. That says nothing about the command, so the test is skipped.
        if (run->err.find("unshare:") != std::string::npos || run->err.find("mount:") != std::string::npos)
            GTEST_SKIP() << "no private mounts here: " << run->err;
        EXPECT_EQ(run->status, c.fails ? 1 : 0) << run->err;
        if (c.fails) {
            EXPECT_NE(run->err.find("No space left on device (os error 28)"), std::string::npos) << run->err;
        }
    }
}

// Names in `dir` that are stages.
Strings stages(fs::path const& dir)
{
    Strings found;
    // Goes by the prefix alone, so a user's folder with such a name is listed too; the sweep test
    // counts on that.
    for (auto const& name : entries(dir)) {
        if (name.starts_with(".kluva-"))
            found.push_back(name);
    }
    return found;
}

TEST_F(ConvertCli, TheSweepRemovesOnlyStagesNobodyHolds)
{
    // Pids say nothing across pid namespaces or hosts sharing the folder:
    // only the lock a stage's owner holds does.
    long pid_max = std::stol(slurp("/proc/sys/kernel/pid_max"));
    // pid_max + 1 is a pid no process here can have. Judged by pid, both stages would look dead,
    // so the second can survive only through its lock.
    auto stage_name = [&](int n) { return ".kluva-" + std::to_string(pid_max + 1) + "-" + std::to_string(n); };
    std::string const abandoned = stage_name(0);
    std::string const held = stage_name(1);
    // One abandoned stage lies in the output folder and one in a subfolder, as the sweep has to
    // reach both. Their lock files exist, but nobody holds them.
    for (fs::path const& folder : { out(), out() / "Drums" }) {
        write_file(folder / abandoned / STAGE_LOCK, "");
        write_file(folder / abandoned / "decoded.wav", "partial");
    }
    write_file(out() / held / STAGE_LOCK, "");
    write_file(out() / held / "decoded.wav", "partial");
    // flock belongs to the open file description, so the command, opening the file itself, finds
    // it locked by this process. O_CLOEXEC keeps the descriptor out of the command started below,
    // and it must stay open until the checks are done.
    int lock = ::open((out() / held / STAGE_LOCK).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // A user's own folders that merely look like stages.
    Strings const mine { ".kluva-2024-01", ".kluva-2024-1", ".kluva-x-1" };
    for (auto const& name : mine)
        write_file(out() / name / "notes.txt", "mine");
    write_file(tmp / "Tune.mid", smf(0, 480, { { { 0, std::vector<std::uint8_t> { 0x90, 60, 90 } }, { 480, std::vector<std::uint8_t> { 0x80, 60, 0 } } } }));

    // A MIDI file is enough to set off the sweep and needs no decoder.
    convert_json(tmp / "Tune.mid");
    // The conversion's own stage has to be gone as well, or it would show up as a fifth name. Both
    // lists are sorted, so their order does not matter.
    Strings expected { held, ".kluva-2024-01", ".kluva-2024-1", ".kluva-x-1" };
    Strings left = stages(out());
    std::ranges::sort(expected);
    std::ranges::sort(left);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(stages(out() / "Drums"), Strings {});
    EXPECT_EQ(slurp(out() / held / "decoded.wav"), "partial");
    for (auto const& name : mine)
        EXPECT_EQ(slurp(out() / name / "notes.txt"), "mine");
    ::close(lock);
}

// What a conversion killed between publishing its result and its sidecar
// leaves: its stage, abandoned, holding the result (linked to the published
// name) and the sidecar written for that name. Made by a process that dies
// there.
void leave_orphan(fs::path const& out, std::string const& name)
{
    // The child makes a genuine stage, so its name and lock are those of a real run. SIGKILL runs
    // no destructors: the stage stays on disk, while the kernel releases its locks when the
    // process dies.
    pid_t child = ::fork();
    if (child == 0) {
        auto stage = Stage::create(out);
        if (!stage)
            ::_exit(2);
        // Each stream is a temporary, closed at the end of its statement, so both files are
        // complete before the result is linked to its public name.
        std::ofstream(stage->path() / "result") << "RIFF the result";
        std::ofstream(stage->path() / "sidecar") << "{\"schema_version\":1,\"source\":\"" << name << "\",\"path\":\""
                                                  << (out / name).string() << "\",\"backend\":\"test\"}";
        // A hard link makes the published name and the stage's result one and the same file. _exit
        // leaves without running the exit handlers copied from the test process.
        if (::link((stage->path() / "result").c_str(), (out / name).c_str()) != 0)
            ::_exit(3);
        ::raise(SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Had a step in the child failed, it would have exited normally with 2 or 3, and the status
    // printed here, 512 or 768, tells which.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(out / name));
    ASSERT_FALSE(fs::exists(out / (name + ".kluva.json")));
}

TEST_F(ConvertCli, TheNextStartPublishesTheSidecarAKilledConversionOwed)
{
    write_file(tmp / "Tune.mid", smf(0, 480, { { { 0, std::vector<std::uint8_t> { 0x90, 60, 90 } }, { 480, std::vector<std::uint8_t> { 0x80, 60, 0 } } } }));
    struct Case {
        char const* name;
        std::vector<std::string> args;
    };
    // Recovery belongs to the start of both commands, not to the conversion of the orphaned file:
    // neither case is given that file as input. The inbox of the watch case does not exist
    // beforehand.
    Case const cases[] = {
        { "convert", { "convert", (tmp / "Tune.mid").string(), "--out", out().string() } },
        { "watch", { "watch", (tmp / "inbox").string(), "--out", out().string(), "--once" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A name for each case keeps the second orphan from meeting the files the first one left.
        std::string const name = std::string("Song-") + c.name + ".wav";
        leave_orphan(out(), name);
        auto run = run_cli(c.args, { { "HOME", home().string() } });
        EXPECT_EQ(run.status, 0) << run.err;
        // Recovering is reported on stderr but is no failure, so the exit status stays 0.
        EXPECT_NE(run.err.find((out() / name).string() + " was published without its sidecar"), std::string::npos) << run.err;
        // The sidecar is published exactly as it was written in the stage, even with a backend
        // that no real conversion would name. The result itself is left as it was.
        EXPECT_EQ(slurp(out() / (name + ".kluva.json")), "{\"schema_version\":1,\"source\":\"" + name + "\",\"path\":\""
                + (out() / name).string() + "\",\"backend\":\"test\"}");
        EXPECT_EQ(slurp(out() / name), "RIFF the result");
        EXPECT_EQ(stages(out()), Strings {});
    }
    // A file of the user's own without a sidecar is nobody's orphan.
    write_file(out() / "Mine.wav", "RIFF mine");
    // The convert case is run once more, to give the sweep a chance to touch Mine.wav.
    auto run = run_cli(cases[0].args, { { "HOME", home().string() } });
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(out() / "Mine.wav.kluva.json"));
}

TEST_F(ConvertCli, AnInterruptedConversionLeavesNoStage)
{
    // A decoder that takes its time, so the signal comes mid-conversion.
    fs::path input = export_file(tmp / "Slow.wav", 0.2, 44100, { "-c:a", "pcm_s16le" });
    fs::path decoder = tmp / "slow-ffmpeg";
    // exec turns the shell into sleep, so the decoder is a single process that ignores its
    // arguments and writes nothing.
    write_file(decoder, "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(decoder, fs::perms::owner_all);
    for (int signal : { SIGINT, SIGTERM, SIGHUP }) {
        SCOPED_TRACE(signal);
        // Forked here and not through run_cli, because the test needs the pid while the command
        // runs. The child gets its own process group, set on both sides of the fork since either
        // may run first; the kill of -child at the end then reaches a decoder that is still
        // sleeping.
        pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            ::setenv("HOME", home().c_str(), 1);
            ::setenv("KLUVA_FFMPEG", decoder.c_str(), 1);
            std::string program = cli_path();
            std::vector<std::string> args { program, "convert", input.string(), "--out", out().string() };
            std::vector<char*> argv;
            // argv points into the strings of args, which therefore must not change or go out of
            // scope before execv, and it has to end with a null pointer.
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::setpgid(child, child);
        // The stage shows once the conversion has begun; the decoder then
        // waits for ever.
        while (stages(out()).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Exactly one stage: the command is busy with its single input, and stages of the previous
        // signal were cleared.
        EXPECT_EQ(stages(out()).size(), 1u);
        ::kill(child, signal);
        // The signal went to the command alone and not to its group, so the removal of the stage
        // has to be the command's own work, even while its decoder still sleeps.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::kill(-child, SIGKILL);
        // The signal still ends the command, as it always did.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // The whole folder is checked, so a partial result or sidecar would fail the test too.
        EXPECT_EQ(entries(out()), Strings {});
    }
}

TEST_F(ConvertCli, MidiAtTheSizeLimitConverts)
{
    // The normalised file grows past the input limit (a conductor track is
    // added); only the input is bound by it.
    using Bytes = std::vector<std::uint8_t>;
    constexpr std::size_t MIDI_FILE_LIMIT = 16 * 1024 * 1024;
    // Builds a one-note file with a text event of the given length. The length is written seven
    // bits a byte, with the top bit set on all but the last: 16777116 becomes 87 FF FF 1C.
    auto padded = [](std::size_t text) {
        // Four-byte variable-length quantity, right for texts of 2 to 256 MiB.
        Bytes meta { 0xFF, 0x01, static_cast<std::uint8_t>(0x80 | (text >> 21 & 0x7F)), static_cast<std::uint8_t>(0x80 | (text >> 14 & 0x7F)),
            static_cast<std::uint8_t>(0x80 | (text >> 7 & 0x7F)), static_cast<std::uint8_t>(text & 0x7F) };
        meta.insert(meta.end(), text, 'a');
        return smf(0, 480, { { { 0, meta }, { 0, Bytes { 0x90, 60, 90 } }, { 480, Bytes { 0x80, 60, 0 } } } });
    };
    // The size grows one for one with the text while its length keeps four bytes.
    std::size_t const guess = MIDI_FILE_LIMIT - 100;
    // A trial file shows how far the guess misses the limit, and that many letters are added: if
    // it came out 58 bytes short, the text grows by 58. This avoids counting header and event
    // bytes by hand.
    std::string bytes = padded(guess + (MIDI_FILE_LIMIT - padded(guess).size()));
    ASSERT_EQ(bytes.size(), MIDI_FILE_LIMIT);
    write_file(tmp / "Big.mid", bytes);
    std::string doc = convert_json(tmp / "Big.mid");
    EXPECT_EQ(member(doc, "backend"), "\"SMF\"");
    // A result bigger than the limit proves that the check is not applied to what the command
    // writes.
    EXPECT_GT(fs::file_size(out() / "Big.mid"), MIDI_FILE_LIMIT);
}

// A stand-in for ffmpeg's decoding (probing stays real) that misbehaves in
// one chosen way, so every check on decoded audio is reached.
constexpr std::string_view FAKE_DECODER = R"(#!/usr/bin/env python3
import os, struct, sys
args = sys.argv[1:]
mode = os.environ["FAKE_DECODER_MODE"]
rate = int(args[args.index("-ar") + 1])
analysis = rate == 22050
if mode == "fail":
    sys.stderr.write("\u00e9" * 600)
    sys.exit(1)
channels, value = 2, 0.25
if mode == "mono" and not analysis: channels = 1
if mode == "analysis-rate" and analysis: rate = 44100
if mode == "nan" and not analysis: value = float("nan")
if mode == "analysis-inf" and analysis: value = float("inf")
data = struct.pack("<f", value) * (4410 * channels)
head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 3, channels, rate, rate * channels * 4, channels * 4, 32)
open(args[-1], "wb").write(head + b"data" + struct.pack("<I", len(data)) + data)
)";

// The fake tells the two decodes apart by their -ar value: 22050 is the analysis, anything else
// the main decode. This lets a mode spoil one of them and leave the other intact, so the later
// check is reached. In the modes that do not fail outright it writes 4410 frames of a constant
// float sample.
TEST_F(ConvertCli, DecoderFailuresLeaveNothingBehind)
{
    fs::path input = export_file(tmp / "take.wav", 0.2, 44100, { "-c:a", "pcm_s16le" });
    fs::path decoder = tmp / "fake-ffmpeg";
    write_file(decoder, FAKE_DECODER);
    fs::permissions(decoder, fs::perms::owner_all);
    struct Case {
        std::string mode;
        std::string error;
    };
    // The fake writes 600 accented letters and 500 are expected back: the message is cut by
    // characters, not bytes, as each letter takes two bytes in UTF-8. The raw string passes the
    // escape on as typed, and Python turns it into the letter.
    std::vector<Case> const cases {
        { "fail", "Decode failed: " + [&] { std::string t; for (int i = 0; i < 500; ++i) t += "\u00e9"; return t; }() },
        { "mono", "Decoded format mismatch" },
        { "nan", "Non-finite audio sample" },
        { "analysis-rate", "Analysis sample rate mismatch" },
        { "analysis-inf", "Non-finite audio sample" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        Env fake = env();
        fake.emplace_back("KLUVA_FFMPEG", decoder.string());
        fake.emplace_back("FAKE_DECODER_MODE", c.mode);
        // Scratch stages of the inspections go to the test's own folder, where the listing at the
        // end of the test would show a leftover.
        fake.emplace_back("TMPDIR", tmp.path().string());
        auto run = run_cli({ "convert", input.string(), "--out", out().string() }, fake);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, input.string() + ": " + c.error + "\nkluva: One or more conversions failed\n");
        EXPECT_EQ(entries(out()), Strings {});
        if (c.mode != "fail" && c.mode != "analysis-rate")
            continue; // the inspection shares the other checks' helpers
        run = run_cli({ "inspect", input.string() }, fake);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "kluva: " + c.error + "\n");
    }
    // Inspections and dry runs left no stage in the temporary folder either.
    EXPECT_EQ(entries(tmp.path()), (Strings { "fake-ffmpeg", "home", "out", "take.wav" }));
}

TEST_F(ConvertCli, MidiIsNormalisedWithItsWarnings)
{
    using Bytes = std::vector<std::uint8_t>;
    auto drums = [](std::string name, std::uint8_t program, Bytes tempo) {
        // The length of the title is a single byte, so names must stay below 128 characters.
        Bytes title { 0xFF, 0x03, static_cast<std::uint8_t>(name.size()) };
        title.insert(title.end(), name.begin(), name.end());
        // The program change and the notes use the first channel, and it is the track names that
        // mark these as drums. Key 36 sounds for 96 ticks, one quarter note at this resolution.
        return MidiTrack { { 0, tempo }, { 0, title }, { 0, { 0xC0, program } }, { 0, { 0x90, 36, 100 } }, { 96, { 0x80, 36, 0 } } };
    };
    // Two tempos at tick 0, and two drum tracks off channel 10 with different programs.
    write_file(tmp / "Beat.mid", smf(1, 96, { drums("Drums", 0, { 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20 }), drums("Percussion", 25, { 0xFF, 0x51, 0x03, 0x09, 0x27, 0xC0 }) }));
    write_file(tmp / "Calm.mid", smf(0, 480, { { { 0, { 0x90, 60, 90 } }, { 480, { 0x80, 60, 0 } } } }));

    std::string beat = convert_json(tmp / "Beat.mid");
    EXPECT_EQ(member(beat, "path"), quote((out() / "Beat.mid").string()));
    EXPECT_EQ(member(beat, "backend"), "\"SMF\"");
    // The tempo bytes 07 A1 20 are 500000 microseconds a quarter, 120 BPM, and 09 27 C0 are
    // 600000, 100 BPM. With both at tick 0, tempo_bpm takes the second, while the analysis checked
    // below gives 120.
    EXPECT_EQ(member(beat, "input"), "{\"format\":\"MIDI\",\"type\":1,\"ppq\":96,\"tracks\":2,\"tempo_bpm\":100}");
    // The resolution goes from 96 to 480, so ticks grow fivefold, and the third track is the added
    // conductor track.
    EXPECT_EQ(member(beat, "output"), "{\"format\":\"MIDI\",\"type\":1,\"ppq\":480,\"tracks\":3,\"tempo_bpm\":100}");
    EXPECT_EQ(member(beat, "gain"), "1");
    EXPECT_EQ(member(beat, "warnings"), "[\"Plusieurs tempos au tick 0. V\u00e9rifiez le tempo du projet.\","
                                        "\"Plusieurs programmes partagent le canal 10 apr\u00e8s remappage. V\u00e9rifiez les timbres.\"]");
    // When present, warnings is the last member, straight after gain; the calm file below ends
    // with gain instead.
    EXPECT_TRUE(beat.ends_with(",\"gain\":1,\"warnings\":" + member(beat, "warnings") + "}"));
    EXPECT_TRUE(member(beat, "analysis").starts_with("{\"bpm\":120.0000,\"bpm_confidence\":1.000,"));
    EXPECT_EQ(slurp(out() / "Beat.mid.kluva.json"), beat);
    // The length of 14 is given because the header contains NUL bytes: six bytes of data, format
    // 1, three tracks, and 01 E0, which is 480.
    EXPECT_TRUE(slurp(out() / "Beat.mid").starts_with(std::string("MThd\0\0\0\x06\0\x01\0\x03\x01\xE0", 14)));

    std::string calm = convert_json(tmp / "Calm.mid");
    EXPECT_EQ(member(calm, "warnings"), "");
    EXPECT_TRUE(calm.ends_with(",\"gain\":1}"));
}

TEST_F(ConvertCli, NamesAreNeverReused)
{
    fs::path groove = export_file(tmp / "Groove.mp3", 0.5);
    convert_json(groove);
    convert_json(groove);
    EXPECT_EQ(entries(out()), (Strings { "Groove-2.wav", "Groove-2.wav.kluva.json", "Groove.wav", "Groove.wav.kluva.json" }));

    // The same series for MIDI results, which need no decoder: a lone sidecar
    // keeps its name taken, and so does a result without sidecar.
    using Bytes = std::vector<std::uint8_t>;
    std::string tune = smf(0, 480, { { { 0, Bytes { 0x90, 64, 80 } }, { 240, Bytes { 0x80, 64, 0 } } } });
    Strings args { "convert" };
    // ".wav" has no extension, so the whole name is its stem and the result is ".wav.mid"; that it
    // becomes MIDI at all comes from its contents. Solo.midi shows that the result's extension is
    // "mid", whatever the source used.
    for (std::string name : { "Take.mid", "Solo.midi", "say \"hi\" \\ now.mid", ".wav" }) {
        write_file(tmp / "midi" / name, tune);
        args.push_back((tmp / "midi" / name).string());
    }
    args.insert(args.end(), { "--out", out().string(), "--json" });
    write_file(out() / "Take.mid.kluva.json", "{}");
    write_file(out() / "Solo.mid", "mine");
    auto run = cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // '-' sorts before '.', and capitals before small letters, which explains the order. Take.mid
    // itself is absent: its lone sidecar was enough to push the result on to "-2".
    EXPECT_EQ(entries(out()), (Strings { ".wav.mid", ".wav.mid.kluva.json", "Groove-2.wav", "Groove-2.wav.kluva.json", "Groove.wav", "Groove.wav.kluva.json", "Solo-2.mid", "Solo-2.mid.kluva.json", "Solo.mid", "Take-2.mid", "Take-2.mid.kluva.json", "Take.mid.kluva.json", "say \"hi\" \\ now.mid", "say \"hi\" \\ now.mid.kluva.json" }));
    EXPECT_EQ(slurp(out() / "Solo.mid"), "mine");
    EXPECT_EQ(slurp(out() / "Take.mid.kluva.json"), "{}");
    // A name with a quote and a backslash stays a valid document.
    EXPECT_NE(run.out.find("{\"schema_version\":1,\"source\":\"say \\\"hi\\\" \\\\ now.mid\",\"path\":"), std::string::npos) << run.out;
}

TEST_F(ConvertCli, DryRunCreatesNothing)
{
    fs::path groove = export_file(tmp / "Groove.mp3", 0.5);
    // A real conversion first, so that the dry run has to step over a taken name and report
    // Groove-2.wav.
    convert_json(groove);
    auto before = entries(out());

    auto run = cli({ "convert", groove.string(), "--out", out().string(), "--dry-run", "--json" });
    ASSERT_EQ(run.status, 0) << run.err;
    std::string doc = run.out.substr(1, run.out.size() - 3);
    EXPECT_TRUE(doc.starts_with("{\"dry_run\":true,\"input\":{\"format\":"));
    // A dry run does not measure the source's peak and says null, while the analysis is still
    // made.
    EXPECT_EQ(member(member(doc, "input"), "peak"), "null");
    EXPECT_TRUE(member(doc, "analysis").starts_with("{\"bpm\":"));
    EXPECT_TRUE(doc.ends_with(",\"path\":" + quote((out() / "Groove-2.wav").string()) + "}"));
    EXPECT_EQ(entries(out()), before);

    // Two levels are missing, so the last check also shows that no parent folder was made on the
    // way.
    fs::path fresh = tmp / "never" / "made";
    run = cli({ "convert", groove.string(), "--out", fresh.string(), "--dry-run" });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with((fresh / "Groove.wav").string() + "\nBPM ")) << run.out;
    EXPECT_FALSE(fs::exists(tmp / "never"));
}

TEST_F(ConvertCli, ABatchGoesOnPastFailures)
{
    fs::path good = export_file(tmp / "good.wav", 0.5, 44100, { "-c:a", "pcm_s16le" });
    fs::path missing = tmp / "missing.wav";
    // The missing file comes first, so the good one is converted only if the batch carries on
    // after a failure.
    auto run = cli({ "convert", missing.string(), good.string(), "--out", out().string() });
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with((out() / "good.wav").string() + "\nBPM ")) << run.out;
    // One success takes two lines, its path and its analysis; the failure adds nothing to stdout.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
    // After a batch, a summary line counts what was prepared and what failed.
    EXPECT_EQ(run.err, missing.string() + ": No such file or directory (os error 2)\n1 prepared, 1 failed\nkluva: One or more conversions failed\n");

    // With --json the failure takes its place in the array.
    using Bytes = std::vector<std::uint8_t>;
    write_file(tmp / "tune.mid", smf(0, 480, { { { 0, Bytes { 0x90, 64, 80 } }, { 240, Bytes { 0x80, 64, 0 } } } }));
    run = cli({ "convert", good.string(), missing.string(), (tmp / "tune.mid").string(), "--out", out().string(), "--json" });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kluva: One or more conversions failed\n");
    std::string failure = "{\"source\":" + quote(missing.string()) + ",\"error\":\"No such file or directory (os error 2)\"}";
    // The commas on both sides pin the failure between its neighbours, in input order. Its reason
    // is in the array, so stderr carries just the closing line, without the counts.
    auto at = run.out.find(",\n" + failure + ",\n{\"schema_version\":1,\"source\":\"tune.mid\"");
    EXPECT_NE(at, std::string::npos) << run.out;
    // The name good.wav was taken by the first run, hence "-2".
    EXPECT_TRUE(run.out.starts_with("[{\"schema_version\":1,\"source\":\"good.wav\",\"path\":" + quote((out() / "good-2.wav").string())));
    EXPECT_TRUE(run.out.ends_with("}]\n"));

    // An empty argument is an input that fails to resolve.
    run = cli({ "convert", "", good.string(), "--out", out().string(), "--json" });
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("[{\"source\":\"\",\"error\":\"No such file or directory (os error 2)\"},\n{\"schema_version\":1,")) << run.out;
}

TEST_F(ConvertCli, FoldersExpandToTheirExports)
{
    fs::path stems = tmp / "Stems";
    export_file(stems / "b.mp3", 0.5);
    export_file(stems / "a" / "z.wav", 0.5, 44100, { "-c:a", "pcm_s16le" });
    write_file(stems / "notes.txt", "not audio");
    // This is text under an audio name: had the hidden folder been entered, its conversion would
    // have failed and the exit status would not be 0.
    write_file(stems / ".hidden" / "x.wav", "never read");
    // The output folder inside the walked folder is not entered.
    fs::path inner = stems / "Rendered";
    fs::create_directories(inner);
    // A real export inside the output folder: if the folder were walked, a c.wav would turn up in
    // the listing at the end.
    fs::copy_file(stems / "b.mp3", inner / "c.mp3");

    auto run = cli({ "convert", stems.string(), "--out", inner.string() });
    ASSERT_EQ(run.status, 0) << run.err;
    auto first = run.out.find((inner / "z.wav").string() + "\n");
    auto second = run.out.find((inner / "b.wav").string() + "\n");
    // The walk puts the folder "a" ahead of "b.mp3", so z.wav is reported first, at the very start
    // of the output.
    EXPECT_EQ(first, 0u) << run.out;
    EXPECT_NE(second, std::string::npos) << run.out;
    EXPECT_EQ(entries(inner), (Strings { "b.wav", "b.wav.kluva.json", "c.mp3", "z.wav", "z.wav.kluva.json" }));
}

TEST_F(ConvertCli, OptionAndInputErrors)
{
    fs::path song = export_file(tmp / "song.wav", 0.3, 44100, { "-c:a", "pcm_s16le" });
    fs::create_directories(tmp / "empty");
    // Created here because one case converts the output folder itself, which must exist to be
    // recognised as the same folder.
    fs::create_directories(out());
    struct Case {
        Strings args;
        std::string err;
    };
    // "+44100" shows that the rate is matched strictly, though a number parser might take the
    // sign. inspect answers a repeated or unknown option with its usage line, but a bad --analysis
    // value gets its own message, as in convert and watch.
    std::vector<Case> const cases {
        { { "convert" }, "Expected input files or folders" },
        { { "convert", "--json", "--dry-run" }, "Expected input files or folders" },
        { { "convert", song.string(), "--out" }, "Missing directory" },
        { { "convert", song.string(), "--rate" }, "Missing rate" },
        { { "convert", song.string(), "--rate", "96000" }, "Rate must be 44100 or 48000" },
        { { "convert", song.string(), "--rate", "+44100" }, "Rate must be 44100 or 48000" },
        { { "convert", song.string(), "-x" }, "Unknown option -x" },
        { { "convert", song.string(), "--Json" }, "Unknown option --Json" },
        { { "convert", out().string(), "--out", out().string() }, "Use a separate output directory for stems" },
        { { "convert", (tmp / "empty").string(), "--out", out().string() }, "No supported exports in folder" },
        { { "inspect" }, "Expected input file" },
        { { "inspect", song.string(), "--json", "--json" }, "Usage: kluva inspect FILE [--json] [--analysis standard|precise]" },
        { { "inspect", song.string(), "--jsn" }, "Usage: kluva inspect FILE [--json] [--analysis standard|precise]" },
        { { "inspect", song.string(), "--analysis", "precise", "--analysis", "precise" }, "Usage: kluva inspect FILE [--json] [--analysis standard|precise]" },
        { { "inspect", song.string(), "--analysis", "fast" }, "Analysis must be standard or precise" },
        { { "inspect", song.string(), "--json", "--analysis" }, "Analysis must be standard or precise" },
        { { "convert", song.string(), "--analysis", "Precise", "--out", out().string() }, "Analysis must be standard or precise" },
        { { "convert", song.string(), "--out", out().string(), "--analysis" }, "Analysis must be standard or precise" },
        { { "watch", (tmp / "empty").string(), "--out", out().string(), "--analysis", "exact", "--once" }, "Analysis must be standard or precise" },
        { { "inspect", (tmp / "nope.wav").string() }, "No such file or directory (os error 2)" },
        { { "inspect", tmp.path().string() }, "Select a single file to inspect" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
        auto run = cli(c.args);
        EXPECT_EQ(run.status, 1);
        // Errors in the options go to stderr even with --json; no empty array is printed.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kluva: " + c.err + "\n");
    }
    // Nothing was touched by the refused commands.
    EXPECT_EQ(entries(out()), Strings {});
    // Several cases give no --out, and none of them may have created a Music folder in the home
    // folder.
    EXPECT_FALSE(fs::exists(home() / "Music"));
}

TEST_F(ConvertCli, NamesThatLookLikeOptionsOrAddresses)
{
    // Relative names typed in the folder that holds them: "--" ends the
    // options, and an output folder named like an option or a URL is still
    // a folder for every tool that writes into it.
    export_file(tmp / "-x.wav", 0.3);
    struct Case {
        Strings args;
        fs::path result;
    };
    // The word after --out is taken as its value even when it starts with a dash. ffmpeg reads
    // text before a colon as a protocol name, which is why "x:y" is tried. An empty result marks
    // the case that has to fail.
    std::vector<Case> const cases {
        { { "convert", "--out", "-odd", "--", "-x.wav" }, tmp / "-odd" / "-x.wav" },
        { { "convert", "./-x.wav", "--out", "x:y" }, tmp / "x:y" / "-x.wav" },
        { { "convert", "--out", "file:z", "--", "-x.wav", "--json" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        // Run with the temporary folder as its working directory, since an absolute path would
        // start with a slash and hide the problem.
        auto run = run_cli_in(tmp.path(), c.args, env());
        if (c.result.empty()) {
            // After "--", "--json" is a file name like any other.
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find("--json: No such file or directory (os error 2)"), std::string::npos) << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(fs::exists(c.result));
        EXPECT_TRUE(fs::exists(c.result.string() + ".kluva.json"));
        // The folder holds the result and its sidecar and nothing else, so no stage stayed behind
        // under the odd names either.
        EXPECT_EQ(entries(c.result.parent_path()), (Strings { "-x.wav", "-x.wav.kluva.json" }));
    }
}

TEST_F(ConvertCli, EveryFileCommandEndsItsOptionsAtDoubleDash)
{
    using Bytes = std::vector<std::uint8_t>;
    write_file(tmp / "-t.mid", smf(0, 480, { { { 0, Bytes { 0x90, 60, 90 } }, { 48, Bytes { 0x80, 60, 0 } } } }));
    fs::create_directories(tmp / "-lib");
    fs::create_directories(tmp / "-in");
    struct Case {
        Strings args;
        std::string out;
    };
    // In these commands options still count after the file: the watch case makes the folder "o"
    // from an --out that follows "--". In the convert test above, --json after "--" is a file
    // name. An empty out means that the output is not compared.
    std::vector<Case> const cases {
        { { "index", "--", "-lib" }, "Indexed 0 files\n" },
        { { "inspect", "--", "-t.mid", "--json" }, "" },
        { { "midi-out", "--", "-t.mid", "--wait", "0" }, "" },
        { { "watch", "--", "-in", "--once", "--out", "o" }, "" },
    };
    Env environment = env();
    environment.emplace_back("KLUVA_MIDI_LOG", (tmp / "midi.log").string());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto run = run_cli_in(tmp.path(), c.args, environment);
        EXPECT_EQ(run.status, 0) << run.err;
        if (!c.out.empty())
            EXPECT_EQ(run.out, c.out);
    }
    // The log is in hexadecimal: 90 is the note-on, 3c is key 60 and 5a is velocity 90, as written
    // into -t.mid.
    EXPECT_NE(slurp(tmp / "midi.log").find(" 90 3c 5a"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(tmp / "o"));
}

TEST_F(ConvertCli, HomeIsNeededByConvertButNotByInspect)
{
    write_file(tmp / "quiet.wav", float_wav(repeated({ 0.125f, -0.25f, 0.0f, 0.25f }), 44100, 2));
    // nullopt removes the variable from the command's environment, which is not the same as an
    // empty value.
    auto run = run_cli({ "convert", (tmp / "quiet.wav").string(), "--out", out().string() }, { { "HOME", std::nullopt } });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kluva: HOME is unset\n");
    EXPECT_FALSE(fs::exists(out()));

    run = run_cli({ "inspect", (tmp / "quiet.wav").string() }, { { "HOME", std::nullopt }, { "TMPDIR", tmp.path().string() } });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), (tmp / "quiet.wav").string());
    // 8820 samples in two channels are 4410 frames, 0.10 s at 44100 Hz, and the largest sample of
    // the cycle is 0.25.
    EXPECT_NE(run.out.find(" " + MIDDLE_DOT + " 44100 Hz " + MIDDLE_DOT + " 2 channel(s) " + MIDDLE_DOT + " 0.10 s " + MIDDLE_DOT + " sample peak 0.2500\nBPM "), std::string::npos) << run.out;
    // Path, format and analysis take one line each.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);
    // The scratch stage is gone again.
    EXPECT_EQ(entries(tmp.path()), (Strings { "home", "quiet.wav" }));
}

TEST_F(ConvertCli, InspectReportsFormatAndAnalysis)
{
    fs::path song = export_file(tmp / "song.flac", 1.0);
    auto run = cli({ "inspect", song.string(), "--json" });
    ASSERT_EQ(run.status, 0) << run.err;
    // inspect prints one object and not an array, so just the line feed is cut off.
    std::string doc = run.out.substr(0, run.out.size() - 1);
    EXPECT_TRUE(run.out.ends_with("}}\n"));
    EXPECT_TRUE(doc.starts_with("{\"format\":"));
    EXPECT_EQ(member(doc, "sample_rate"), "44100");
    EXPECT_EQ(member(doc, "channels"), "2");
    EXPECT_NE(member(doc, "peak"), "null");
    // Checks the order of the members: analysis comes right after peak, with nothing between them.
    EXPECT_TRUE(doc.find(",\"peak\":" + member(doc, "peak") + ",\"analysis\":{\"bpm\":") != std::string::npos) << doc;

    using Bytes = std::vector<std::uint8_t>;
    // In the key signature event, FD is -3 as a signed byte, three flats, and 01 means minor: C
    // minor. There is no tempo event, so the MIDI default of 120 BPM applies.
    write_file(tmp / "keys.mid", smf(1, 240, { { { 0, Bytes { 0xFF, 0x59, 0x02, 0xFD, 0x01 } } }, { { 0, Bytes { 0x90, 60, 90 } }, { 240, Bytes { 0x80, 60, 0 } } } }));
    run = cli({ "inspect", (tmp / "keys.mid").string(), "--json" });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("{\"format\":\"MIDI\",\"type\":1,\"ppq\":240,\"tracks\":2,\"tempo_bpm\":120,\"analysis\":{\"bpm\":120.0000,")) << run.out;
    EXPECT_NE(run.out.find("\"key\":\"C minor\""), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("\"tempo_changes\":[]}}\n"));
    run = cli({ "inspect", (tmp / "keys.mid").string() });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, (tmp / "keys.mid").string() + "\nMIDI type 1 " + MIDDLE_DOT + " 240 PPQ " + MIDDLE_DOT + " 2 track(s)\nBPM 120.0 (100% confidence) " + MIDDLE_DOT + " Key C minor (100% confidence) " + MIDDLE_DOT + " Beat offset 0.000 s\n");
}

TEST_F(ConvertCli, AnalysisMethodOption)
{
    // Six seconds, longer than the other fixtures, because a tempo has to be found in it further
    // down.
    fs::path song = export_file(tmp / "song.flac", 6.0);
    auto const inspect = [&](Strings extra) {
        Strings args { "inspect", song.string() };
        args.insert(args.end(), extra.begin(), extra.end());
        auto run = cli(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    };
    // The precise method is the default, in either order of the options and
    // in the human report; the standard one keeps its document.
    std::string const precise = inspect({ "--json" });
    EXPECT_EQ(inspect({ "--json", "--analysis", "precise" }), precise);
    EXPECT_EQ(inspect({ "--analysis", "precise", "--json" }), precise);
    EXPECT_EQ(inspect({ "--analysis", "precise" }), inspect({}));
    std::string const standard = inspect({ "--analysis", "standard", "--json" });
    // The part ahead of the analysis, which describes the file. It must not depend on the method,
    // so the precise document has to start with the same text.
    std::string const format = standard.substr(0, standard.find(",\"analysis\":"));
    EXPECT_TRUE(precise.starts_with(format + ",\"analysis\":{\"bpm\":")) << precise;
    EXPECT_TRUE(standard.ends_with(",\"first_downbeat_seconds\":null,\"tempo_changes\":[]}}\n")) << standard;
    EXPECT_NE(member(member(precise, "analysis"), "bpm"), "null") << precise;
    EXPECT_NE(inspect({ "--analysis", "standard" }).find("\nBPM "), std::string::npos);

    // Sidecars: the default and an explicit precise are the same document
    // (but for the path) and say so in their last member; a standard one has
    // no such member.
    auto const without_path = [](std::string doc) {
        // Removes the quoted path from the document, since each conversion gets a new name:
        // song.wav, then song-2.wav, then song-3.wav.
        std::string const path = member(doc, "path");
        return doc.replace(doc.find(path), path.size(), "");
    };
    std::string const by_default = convert_json(song);
    std::string const made_precise = convert_json(song, { "--analysis", "precise" });
    EXPECT_EQ(without_path(made_precise), without_path(by_default));
    std::string const made_standard = convert_json(song, { "--analysis", "standard" });
    EXPECT_EQ(made_standard.find("analysis_method"), std::string::npos);
    // The gain comes from the levels alone, so the one from the default run is expected for both
    // methods.
    EXPECT_TRUE(made_standard.ends_with(",\"gain\":" + member(by_default, "gain") + "}")) << made_standard;
    EXPECT_TRUE(made_precise.ends_with(",\"gain\":" + member(by_default, "gain") + ",\"analysis_method\":\"precise\"}")) << made_precise;
    EXPECT_EQ(slurp(out() / "song-2.wav.kluva.json"), made_precise);
    EXPECT_EQ(member(made_precise, "output"), member(made_standard, "output"));

    // A dry run reports the method's figures without a sidecar member.
    auto dry = cli({ "convert", song.string(), "--out", out().string(), "--dry-run", "--json" });
    ASSERT_EQ(dry.status, 0) << dry.err;
    // substr(1) drops the opening bracket, so that member starts at the object. The figures must
    // match those inspect gave for the same file.
    EXPECT_EQ(member(dry.out.substr(1), "analysis"), member(precise, "analysis"));

    // MIDI is analysed from its notes whatever the method: no member.
    write_file(tmp / "tune.mid", smf(0, 480, { { { 0, { 0x90, 60, 90 } }, { 480, { 0x80, 60, 0 } } } }));
    std::string const midi = convert_json(tmp / "tune.mid");
    EXPECT_TRUE(midi.ends_with(",\"gain\":1}")) << midi;

    // The watched folder uses the same default.
    fs::path inbox = tmp / "inbox";
    fs::create_directories(inbox);
    fs::copy_file(song, inbox / "dropped.flac");
    auto watched = cli({ "watch", inbox.string(), "--out", (tmp / "watched").string(), "--once" });
    ASSERT_EQ(watched.status, 0) << watched.err;
    std::string const sidecar = slurp(tmp / "watched" / "dropped.wav.kluva.json");
    EXPECT_TRUE(sidecar.ends_with(",\"analysis_method\":\"precise\"}")) << sidecar;
    // The dropped file is a copy of the same song, so its analysis has to agree to the last digit.
    EXPECT_EQ(member(sidecar, "analysis"), member(made_precise, "analysis"));
}

}
}
