#include "convert/convert.h"

#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kluva::convert {

namespace {

// A conversion killed between its two hard links left its result published
// without the sidecar. Its abandoned stage still holds both: the result
// (linked to the published name, so with a second link) and the sidecar
// document written for exactly that name. The sidecar is published now, as
// the conversion would have done; anything that does not fit this pattern is
// left as it is.
void repair_orphan(fs::path const& stage)
{
    fs::path const result = stage / "result";
    struct stat staged {};
    if (::lstat(result.c_str(), &staged) != 0 || !S_ISREG(staged.st_mode) || staged.st_nlink < 2)
        return;
    auto document = read_file(stage / "sidecar");
    if (!document)
        return;
    fs::path const folder = stage.parent_path();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer { dir };
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_ino != staged.st_ino
            || info.st_dev != staged.st_dev)
            continue;
        fs::path const published = folder / entry->d_name;
        if (document->find("\"path\":" + quote(utf8_lossy(published.native())) + ",") == std::string::npos)
            return;
        if (::link((stage / "sidecar").c_str(), sidecar(published).c_str()) == 0)
            console::line(STDERR_FILENO, "kluva: " + published.string() + " was published without its sidecar by an interrupted conversion; the sidecar is now in place");
        return;
    }
}

void sweep_with_repair(fs::path const& folder) { sweep_stages(folder, repair_orphan); }

}

void sweep_stale_stages(fs::path const& folder)
{
    sweep_with_repair(folder);
    // Stems folders of the output hold stages of their own conversions.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer { dir };
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            sweep_with_repair(folder / entry->d_name);
    }
}

}
