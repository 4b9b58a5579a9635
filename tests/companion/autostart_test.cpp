#include "companion/autostart.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kluva;
using namespace kluva::testing;

namespace {

// Points HOME and XDG_CONFIG_HOME at a private folder for one test.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override
    {
        ::setenv("HOME", saved_home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    TempDir home;
    std::string saved_home_;
};

}

TEST_F(Autostart, SwitchingOnAndOffWritesAndRemovesTheEntry)
{
    fs::path const entry = home / ".config" / "autostart" / "kluva-menubar.desktop";
    EXPECT_EQ(companion::autostart_file().value(), entry);
    EXPECT_FALSE(companion::starts_at_login());

    ASSERT_TRUE(companion::set_start_at_login(true, "/opt/My Apps/kluva-menubar"));
    EXPECT_TRUE(companion::starts_at_login());
    std::string text = slurp(entry);
    EXPECT_NE(text.find("Exec=\"/opt/My Apps/kluva-menubar\"\n"), std::string::npos) << text;
    // The entry is one a desktop accepts, where the validator is installed.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
        std::string check = "desktop-file-validate '" + entry.string() + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << text;
    }

    ASSERT_TRUE(companion::set_start_at_login(false, "/usr/bin/kluva-menubar"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(companion::starts_at_login());
    // Switching off what is already off is no error.
    EXPECT_TRUE(companion::set_start_at_login(false, "/usr/bin/kluva-menubar"));
}

TEST_F(Autostart, FollowsXdgConfigHomeAndHonoursHiddenEntries)
{
    TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    fs::path const entry = config / "autostart" / "kluva-menubar.desktop";
    EXPECT_EQ(companion::autostart_file().value(), entry);
    // A relative value is not a valid XDG folder and means the default.
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(companion::autostart_file().value(), home / ".config" / "autostart" / "kluva-menubar.desktop");
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

    ASSERT_TRUE(companion::set_start_at_login(true, "/usr/bin/kluva-menubar"));
    EXPECT_NE(slurp(entry).find("Exec=/usr/bin/kluva-menubar\n"), std::string::npos);
    // A desktop's own "don't start this" switch counts as off.
    write_file(entry, slurp(entry) + "Hidden=true\n");
    EXPECT_FALSE(companion::starts_at_login());
}

TEST_F(Autostart, AnAutostartFolderThatIsAFileIsAnError)
{
    // Something in the way of the folder (a file of that name) is reported,
    // and the check stays off.
    fs::create_directories(home / ".config");
    write_file(home / ".config" / "autostart", "not a folder");
    auto written = companion::set_start_at_login(true, "/usr/bin/kluva-menubar");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("(os error"), std::string::npos) << written.error().text();
    EXPECT_FALSE(companion::starts_at_login());
}
