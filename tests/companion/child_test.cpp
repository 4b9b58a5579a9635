// The long-running child the companion starts its server with.
#include "platform/child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>

namespace kluva::testing {
namespace {

using process::Child;

TEST(Child, ReportsOutputThenTheEndOfTheStreamAndTheExit)
{
    std::mutex mutex;
    std::string output;
    int ends = 0;
    std::promise<process::Exit> exited;
    Child::Handlers handlers;
    handlers.output = [&](std::string_view chunk) {
        std::lock_guard guard(mutex);
        if (chunk.empty())
            ++ends;
        output += chunk;
    };
    handlers.exited = [&](process::Exit exit) { exited.set_value(exit); };
    auto child = Child::start("/bin/sh", { "-c", "printf 'one\\n'; read line; printf '[%s]' \"$line\"; exit 3" }, handlers);
    ASSERT_TRUE(child) << child.error().text();
    auto exit = (*child)->wait();
    EXPECT_EQ(exit.status, 3);
    EXPECT_EQ(exited.get_future().get().status, 3);
    EXPECT_FALSE((*child)->running());
    // Once reaped, no signal goes to whatever now has the same id.
    EXPECT_FALSE((*child)->signal(SIGTERM));
    child->reset();
    // Standard input is empty; the whole output came before the end.
    EXPECT_EQ(output, "one\n[]");
    EXPECT_EQ(ends, 1);
}

TEST(Child, SignalsReachARunningChildAndDroppingOneKillsIt)
{
    std::promise<process::Exit> exited;
    Child::Handlers handlers;
    handlers.exited = [&](process::Exit exit) { exited.set_value(exit); };
    auto child = Child::start("/bin/sleep", { "30" }, handlers);
    ASSERT_TRUE(child);
    EXPECT_TRUE((*child)->running());
    EXPECT_TRUE((*child)->signal(SIGTERM));
    auto exit = (*child)->wait();
    EXPECT_EQ(exit.status, -1);
    EXPECT_EQ(exit.signal, SIGTERM);

    // A child whose output is held open by its own child: dropping it neither
    // waits for the grandchild nor leaves the child running.
    auto holder = Child::start("/bin/sh", { "-c", "sleep 30 & echo started; wait" }, {});
    ASSERT_TRUE(holder);
    pid_t pid = (*holder)->pid();
    holder->reset();
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Child, AProgramThatCannotStartIsASystemError)
{
    auto child = Child::start("/nonexistent/program", {}, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
}

}
}
